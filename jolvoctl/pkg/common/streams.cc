/*
 * Out() and Err() follow two process-wide pointers, which a CapturedStreams aims at its own
 * buffers and then restores, so nested captures must end in reverse order.
 */
#include "jolvoctl/pkg/common/streams.h"

#include <iostream>

namespace jolvoctl {
namespace {
std::ostream* g_out = &std::cout;
std::ostream* g_err = &std::cerr;
}  // namespace

std::ostream& Out() { return *g_out; }
std::ostream& Err() { return *g_err; }

CapturedStreams::CapturedStreams() : saved_out_(g_out), saved_err_(g_err) {
  g_out = &out_;
  g_err = &err_;
}

CapturedStreams::~CapturedStreams() {
  g_out = saved_out_;
  g_err = saved_err_;
}

}  // namespace jolvoctl
