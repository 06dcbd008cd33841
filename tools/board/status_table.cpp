#include "status_table.hpp"

#include <algorithm>
#include <set>
#include <tuple>
#include <utility>
#include <variant>

namespace telquist::board {

namespace {

bool AllDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

bool NumberLess(const std::string& a, const std::string& b) {
  if (AllDigits(a) && AllDigits(b) && a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

RowCall MakeCall(const std::string& own, const CallRecord& call, Time now, bool witnessed) {
  RowCall row{call.id, {}, Direction::kUnknown, now, witnessed};
  for (const std::string& participant : call.participants) {
    if (participant != own) {
      row.peer = participant;
      break;
    }
  }
  if (call.initiator == own) {
    row.direction = Direction::kOutgoing;
  } else if (!call.initiator.empty()) {
    row.direction = Direction::kIncoming;
    row.peer = call.initiator;
  }
  return row;
}

}  // namespace

std::size_t StatusTable::SiteCount() const {
  std::set<std::string_view> sites;
  for (const Row& row : rows_)
    sites.insert(row.site);
  return sites.size();
}

Row* StatusTable::Find(const std::string& site, const std::string& number) {
  for (Row& row : rows_) {
    if (row.site == site && row.number == number) return &row;
  }
  return nullptr;
}

Row& StatusTable::FindOrAdd(const std::string& site, const std::string& number) {
  if (Row* row = Find(site, number)) return *row;
  rows_.push_back(Row{site, number, {}, {}, {}, {}});
  return rows_.back();
}

// Refuses, before anything changes, a message that would take the table past kMaxRows.
std::optional<std::string> StatusTable::Reserve(const Message& message) const {
  std::set<std::string> fresh;
  const auto count = [&](const std::string& number) {
    const bool known = std::any_of(rows_.begin(), rows_.end(), [&](const Row& row) {
      return row.site == message.site && row.number == number;
    });
    if (!known) fresh.insert(number);
  };
  if (const auto* status = std::get_if<StatusMessage>(&message.content)) {
    count(status->status.phoneNumber);
  } else if (const auto* topology = std::get_if<TopologyMessage>(&message.content)) {
    for (const auto& device : topology->devices)
      count(device.phoneNumber);
  } else if (const auto* full = std::get_if<FullInfoMessage>(&message.content)) {
    for (const auto& device : full->devices)
      count(device.phoneNumber);
    for (const auto& status : full->statuses)
      count(status.phoneNumber);
  }
  if (rows_.size() + fresh.size() > kMaxRows) return "too many devices";
  return std::nullopt;
}

// The site's rows become exactly the listed devices (and those with a status in a snapshot).
void StatusTable::SetDevices(const std::string& site, const std::vector<DeviceRecord>& devices,
                             const std::vector<StatusRecord>& statuses) {
  std::set<std::string> listed;
  for (const auto& device : devices)
    listed.insert(device.phoneNumber);
  for (const auto& status : statuses)
    listed.insert(status.phoneNumber);
  std::erase_if(rows_,
                [&](const Row& row) { return row.site == site && !listed.contains(row.number); });
  for (const auto& device : devices)
    FindOrAdd(site, device.phoneNumber).name = device.fullname;
}

bool StatusTable::SetStatus(const std::string& site, const StatusRecord& status, Time now) {
  Row& row = FindOrAdd(site, status.phoneNumber);
  const bool first = row.status.empty();
  std::vector<RowCall> calls;
  for (const CallRecord& call : status.calls) {
    const auto known = std::find_if(row.calls.begin(), row.calls.end(),
                                    [&](const RowCall& seen) { return seen.id == call.id; });
    calls.push_back(known != row.calls.end() ? *known : MakeCall(row.number, call, now, !first));
  }
  const auto ids = [](const std::vector<RowCall>& list) {
    std::vector<std::string> out;
    for (const RowCall& call : list)
      out.push_back(call.id);
    return out;
  };
  const bool changed = first || row.status != status.status || ids(row.calls) != ids(calls);
  row.status = status.status;
  row.calls = std::move(calls);
  if (changed) row.changed = now;
  return changed;
}

void StatusTable::Sort() {
  std::sort(rows_.begin(), rows_.end(), [](const Row& a, const Row& b) {
    if (a.site != b.site) return a.site < b.site;
    return NumberLess(a.number, b.number);
  });
}

std::expected<std::vector<Row>, std::string> StatusTable::Apply(const Message& message, Time now) {
  if (std::holds_alternative<OtherMessage>(message.content)) return std::vector<Row>{};
  if (auto refusal = Reserve(message)) return std::unexpected(std::move(*refusal));

  std::vector<std::pair<std::string, std::string>> changed;
  const auto apply = [&](const StatusRecord& status) {
    if (SetStatus(message.site, status, now))
      changed.emplace_back(message.site, status.phoneNumber);
  };
  if (const auto* status = std::get_if<StatusMessage>(&message.content)) {
    apply(status->status);
  } else if (const auto* topology = std::get_if<TopologyMessage>(&message.content)) {
    SetDevices(message.site, topology->devices, {});
    lastTopology_ = now;
  } else if (const auto* full = std::get_if<FullInfoMessage>(&message.content)) {
    SetDevices(message.site, full->devices, full->statuses);
    for (const auto& status : full->statuses)
      apply(status);
  }
  Sort();

  std::vector<Row> out;
  for (const auto& [site, number] : changed) {
    if (const Row* row = Find(site, number)) {
      // A snapshot may name a device twice; it is reported once.
      if (std::none_of(out.begin(), out.end(), [&](const Row& r) {
            return std::tie(r.site, r.number) == std::tie(row->site, row->number);
          })) {
        out.push_back(*row);
      }
    }
  }
  return out;
}

}  // namespace telquist::board
