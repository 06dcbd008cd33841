#pragma once
// The client's event handlers by event name, and what each reads of its events.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ami/client.hpp"
#include "ami/error.hpp"
#include "ami/message.hpp"
#include "ami/parser.hpp"

namespace telquist::ami {

class EventHandlers {
 public:
  // One handler per name, names compared without regard to case; its filter's keys are kept
  // sorted, as RawMessage::KeepOnly takes them.
  std::optional<Error> Add(std::string_view name, Client::EventHandler handler,
                           Client::EventFilter filter);
  std::optional<Error> Remove(std::string_view name);
  void Clear() { handlers_.clear(); }

  // The handler of `name`, or nullptr.
  const Client::EventHandler* Find(std::string_view name) const;
  // Whether an event of `name` read now goes to a handler, narrowing `raw` to the keys it reads.
  bool Wanted(std::string_view name, RawMessage& raw) const;

 private:
  struct Handler {
    Client::EventHandler handle;
    Client::EventFilter filter;
  };
  std::map<std::string, Handler, CaseInsensitiveLess> handlers_;
};

}  // namespace telquist::ami
