#include "jolvoserver/led/led_manager.h"

#include "jolvoserver/persistence/shutdown_cleaner.h"
#include "jolvoserver/persistence/singleton.h"
#include "jolvoserver/platform/log.h"

namespace {

std::shared_ptr<JolvoLedManager> g_instance;

}  // namespace

std::shared_ptr<JolvoLedManager> JolvoLedManager::get_instance(std::shared_ptr<JolvoHandle> handle) {
  std::lock_guard lock(jolvo_singleton_mutex());
  if (g_instance) return g_instance;
  if (!handle) jolvo_log()->error("jolvo handle is NULL.");
  g_instance = std::make_shared<JolvoLedManager>(std::move(handle));
  add_to_process_cleaner(&JolvoLedManager::reset_instance);
  return g_instance;
}

void JolvoLedManager::reset_instance() {
  std::lock_guard lock(jolvo_singleton_mutex());
  g_instance.reset();
}

JolvoLedManager::JolvoLedManager(std::shared_ptr<JolvoHandle> handle) : handle_(std::move(handle)) {}
JolvoLedManager::~JolvoLedManager() = default;
int JolvoLedManager::load_led_config(jvapi::LedConfig&) { return -2; }
void JolvoLedManager::apply_led_config(const jvapi::LedConfig&) {}
void JolvoLedManager::clear_led_config() {}
bool JolvoLedManager::config_applied() const { return false; }
void JolvoLedManager::update_pd_led(const PdLedInfo&) {}
void JolvoLedManager::locate_pd_led(const PdLedInfo&) {}
void JolvoLedManager::set_pd_led_pattern(const PdLedInfo&, LedPattern) {}
void JolvoLedManager::remove_pd_led(const PdLedInfo&) {}
void JolvoLedManager::add_led_slot(uint64_t, int32_t) {}
int JolvoLedManager::get_slot_id(uint64_t, int32_t& out) {
  out = -1;
  return -2;
}
