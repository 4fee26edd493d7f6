// Collects which kinds of managed resources changed and hands them out in batches: `notify` only
// notes the kinds, `push` (once a second, from the push thread) sends every kind noted since the
// last push to every listener in one message, each kind once and in ascending order.
//
// Lock order: the notifier's mutex before any listener's own. push holds it while it calls the
// listeners, so a listener never calls back into the notifier from on_resource_change, and nobody
// adds or removes a listener while holding that listener's lock.
#pragma once

#include <initializer_list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "jolvoapi_async.pb.h"

class ResourceUpdateListener {
 public:
  // Receives one push; must neither throw nor block for long.
  virtual void on_resource_change(const jvapi::ResourceChangeInfo& info) = 0;
  // Ends the listener's stream from the server side (the notifier never calls it).
  virtual void cancel_call() = 0;

 protected:
  ~ResourceUpdateListener() = default;
};

// One for each start of the service, made by whoever starts it and shared with what it feeds.
class ResourceUpdateNotifier {
 public:
  // Notes the kinds for the next push; never sends.
  void notify(std::initializer_list<jvapi::ResourceType> types);
  void notify(const std::vector<jvapi::ResourceType>& types);
  void push();
  // A second registration of one listener changes nothing; removing an unknown one neither.
  // Once remove_listener returns, no push is delivering to that listener.
  void add_listener(ResourceUpdateListener* listener);
  void remove_listener(ResourceUpdateListener* listener);

  // The enumeration's own name; throws std::invalid_argument "Unknown ResourceType." otherwise.
  static std::string resource_type_name(int type);

 private:
  std::mutex mutex_;
  std::set<ResourceUpdateListener*> listeners_;
  std::set<int> pending_;
};
