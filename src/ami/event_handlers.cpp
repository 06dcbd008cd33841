/*
 * Keeps one handler and its filter per event name. Wanted is asked while an event is still raw
 * lines and may narrow its keys; Find fetches the handler later, when the built message is
 * dispatched. A removal may fall between the two, so a yes from Wanted does not promise a handler
 * from Find.
 */
#include "ami/event_handlers.hpp"

#include <algorithm>
#include <utility>

namespace telquist::ami {

std::optional<Error> EventHandlers::Add(std::string_view name, Client::EventHandler handler,
                                        Client::EventFilter filter) {
  auto it = handlers_.lower_bound(name);
  // Neither name sorts before the other, so they are equal: with "Hangup" registered, "HANGUP" is
  // refused.
  if (it != handlers_.end() && !CaseInsensitiveLess{}(name, it->first)) {
    return Error("event handler already registered: " + std::string(name));
  }
  std::ranges::sort(filter.keys);
  handlers_.emplace_hint(it, std::string(name), Handler{std::move(handler), std::move(filter)});
  return std::nullopt;
}

std::optional<Error> EventHandlers::Remove(std::string_view name) {
  auto it = handlers_.find(name);
  if (it == handlers_.end()) return Error("no event handler registered: " + std::string(name));
  handlers_.erase(it);
  return std::nullopt;
}

const Client::EventHandler* EventHandlers::Find(std::string_view name) const {
  const auto entry = handlers_.find(name);
  return entry == handlers_.end() ? nullptr : &entry->second.handle;
}

bool EventHandlers::Wanted(std::string_view name, RawMessage& raw) const {
  const auto entry = handlers_.find(name);
  if (entry == handlers_.end()) return false;
  const Client::EventFilter& filter = entry->second.filter;
  if (filter.wanted && !filter.wanted(raw)) return false;
  // With no keys listed the event is built with every key.
  if (!filter.keys.empty()) raw.KeepOnly(filter.keys);
  return true;
}

}  // namespace telquist::ami
