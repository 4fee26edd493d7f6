// Windows and their message queues, as far as a hidden window that receives device notifications
// needs them.
#pragma once

#include <cstdint>
#include <string_view>

#include "port/os/types.h"

namespace os {

using HWnd = void*;
using WndProc = intptr_t (*)(HWnd window, uint32_t message, uintptr_t wparam, intptr_t lparam);

enum : uint32_t {
  WM_NULL = 0x0000,
  WM_DESTROY = 0x0002,
  WM_CLOSE = 0x0010,
  WM_QUIT = 0x0012,
  WM_POWERBROADCAST = 0x0218,
  WM_USER = 0x0400,
  // WM_DEVICECHANGE is in notifications.h.

  WS_THICKFRAME = 0x00040000u,
  CW_USEDEFAULT = 0x80000000u,

  ERROR_CLASS_ALREADY_EXISTS = 1410,
  ERROR_CANNOT_FIND_WND_CLASS = 1407,
  ERROR_INVALID_WINDOW_HANDLE = 1400,
};

// Power broadcast events (WM_POWERBROADCAST's wparam, SERVICE_CONTROL_POWEREVENT's event type).
enum : uint32_t { PBT_APMSUSPEND = 4, PBT_APMRESUMESUSPEND = 7 };

struct WndClass {
  WndProc window_proc = nullptr;
  std::u16string_view class_name;
};

struct Msg {
  HWnd window = nullptr;
  uint32_t message = 0;
  uintptr_t wparam = 0;
  intptr_t lparam = 0;
};

// Non-zero class atom, or 0 (last error).
uint16_t RegisterClassW(const WndClass* window_class);
// The window belongs to the calling thread: its messages queue there. Null on failure.
HWnd CreateWindowExW(uint32_t ex_style, std::u16string_view class_name, std::u16string_view window_name,
                     uint32_t style, int x, int y, int width, int height, HWnd parent, Handle menu, Handle instance,
                     void* param);
// The window's procedure gets WM_DESTROY first.
bool DestroyWindow(HWnd window);
// Queues a message for the window's thread (null window: the calling thread; WM_QUIT too:
// GetMessage then answers 0).
bool PostMessageW(HWnd window, uint32_t message, uintptr_t wparam, intptr_t lparam);
void PostQuitMessage(int exit_code);
// Waits for the calling thread's next message (of `window`, or any when null). > 0: a message;
// 0: WM_QUIT; -1: failure.
int GetMessageW(Msg* msg, HWnd window, uint32_t filter_min, uint32_t filter_max);
bool TranslateMessage(const Msg* msg);
intptr_t DispatchMessageW(const Msg* msg);
intptr_t DefWindowProcW(HWnd window, uint32_t message, uintptr_t wparam, intptr_t lparam);

}  // namespace os
