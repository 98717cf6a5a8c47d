#pragma once
// Stands in for the page's event listeners and for the system notifications, on one timeline
// so tests can check what came first.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "halvorn/app.h"

namespace halvorn::testing {

struct Sent {
  enum Kind { kEvent, kNotification } kind;
  std::string name;  // event name, or notification title
  std::string data;  // compact JSON payload, or notification body
};

class AppRecorder : public EventSink, public Notifier {
 public:
  void emit(const std::string& name, const OrderedJson& payload) override {
    std::lock_guard lock(mu_);
    sent_.push_back(Sent{Sent::kEvent, name, payload.dump()});
  }
  void notify(const std::string& title, const std::string& body) override {
    std::lock_guard lock(mu_);
    sent_.push_back(Sent{Sent::kNotification, title, body});
  }

  std::vector<Sent> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    sent_.clear();
  }
  // Payloads of the events with this name, in order.
  std::vector<std::string> events(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& s : sent()) {
      if (s.kind == Sent::kEvent && s.name == name) out.push_back(s.data);
    }
    return out;
  }
  // Bodies of the notifications (the title is checked separately).
  std::vector<std::string> notifications() const {
    std::vector<std::string> out;
    for (const auto& s : sent()) {
      if (s.kind == Sent::kNotification) out.push_back(s.data);
    }
    return out;
  }
  std::vector<std::string> titles() const {
    std::vector<std::string> out;
    for (const auto& s : sent()) {
      if (s.kind == Sent::kNotification) out.push_back(s.name);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Sent> sent_;
};

// An application handle whose events and notifications go to `recorder`.
inline AppHandle recording_app(const std::shared_ptr<AppRecorder>& recorder,
                               const ThreatApiSettings& settings) {
  AppHandle app;
  app.events = recorder;
  app.notifier = recorder;
  app.threat_api = settings;
  return app;
}

}  // namespace halvorn::testing
