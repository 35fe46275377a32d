// The console's lookups: a page of devices, one device, its updates. Each reads what one page shows, so a page stays
// quick however large the fleet is.
#include <cctype>

#include "server/storage/sql_storage_class.h"

namespace jov_server {

using sql::CallMode;
using sql::Connection;
using sql::Value;

namespace {

// The devices are the accounts, and devices whose account was removed
// since. The serials of the page, then each one's record, its latest update and
// its wave in a rollout that is not over, from the page's serials "p".
constexpr const char* kDeviceColumns =
    "SELECT p.serial, COALESCE(d.first_check, 0), COALESCE(d.last_check, 0), COALESCE(d.client_version, ''), "
    "COALESCE(d.list_entries, 0), COALESCE(d.list_bytes, 0), COALESCE(d.files_sent, 0), "
    "COALESCE(d.bytes_sent, 0), COALESCE(d.update_ended, FALSE), COALESCE(d.update_ended_at, 0), "
    "COALESCE(d.logs_received, 0), COALESCE(d.log_bytes, 0), COALESCE(d.last_log, 0), "
    "COALESCE((SELECT o.release_id FROM update_outcomes o WHERE o.serial = p.serial "
    "ORDER BY o.sent_at DESC, o.release_id DESC LIMIT 1), 0), "
    "COALESCE((SELECT o.outcome FROM update_outcomes o WHERE o.serial = p.serial "
    "ORDER BY o.sent_at DESC, o.release_id DESC LIMIT 1), ''), "
    "COALESCE((SELECT o.reason FROM update_outcomes o WHERE o.serial = p.serial "
    "ORDER BY o.sent_at DESC, o.release_id DESC LIMIT 1), ''), "
    "COALESCE((SELECT o.confirmed_at FROM update_outcomes o WHERE o.serial = p.serial "
    "ORDER BY o.sent_at DESC, o.release_id DESC LIMIT 1), 0), "
    "COALESCE((SELECT w.wave + 1 FROM rollout_devices w JOIN rollouts r ON r.id = w.rollout_id "
    "WHERE w.serial = p.serial AND r.state IN ('running', 'paused', 'halted') LIMIT 1), 0) ";

DeviceRecord DeviceAt(const sql::Rows& rows, std::size_t row) {
  const auto count = [&](std::size_t column) { return static_cast<std::uint64_t>(rows.Int(row, column)); };
  DeviceRecord device;
  device.serial = rows.Text(row, 0);
  device.firstCheck = rows.Int(row, 1);
  device.lastCheck = rows.Int(row, 2);
  device.clientVersion = rows.Text(row, 3);
  device.listEntries = count(4);
  device.listBytes = count(5);
  device.filesSent = count(6);
  device.bytesSent = count(7);
  device.updateEnded = rows.Bool(row, 8);
  device.updateEndedAt = rows.Int(row, 9);
  device.logsReceived = count(10);
  device.logBytes = count(11);
  device.lastLog = rows.Int(row, 12);
  device.release = rows.Int(row, 13);
  device.outcome = rows.Text(row, 14);
  device.outcomeReason = rows.Text(row, 15);
  device.confirmed = rows.Int(row, 16) > 0;
  device.rolloutWave = rows.Int(row, 17);
  return device;
}

// A LIKE pattern matching `part` anywhere, its own wildcards taken as
// they are ("!" escapes).
std::string ContainsPattern(std::string_view part) {
  std::string pattern = "%";
  for (const char c : part) {
    if (c == '%' || c == '_' || c == '!') pattern += '!';
    pattern += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return pattern + "%";
}

}  // namespace

std::optional<DevicePage> SqlStorage::FindDevices(std::string_view serialPart, std::uint64_t offset,
                                                  std::uint64_t limit) {
  DevicePage page;
  // Made once: the connections keep their prepared statements by the
  // text's address. Without a search, no serial is compared at all.
  static const auto queries = [](const std::string& where) {
    // Counted apart, so no union of every serial is ever made; the page
    // is the union in serial order, which both back ends merge from the
    // two indexes, stopping at the page's end.
    return std::pair<std::string, std::string>(
        "SELECT (SELECT count(*) FROM accounts" + where + ") + (SELECT count(*) FROM devices d" + where +
            " AND NOT EXISTS (SELECT 1 FROM accounts a WHERE a.serial = d.serial))",
        std::string(kDeviceColumns) + "FROM (SELECT serial FROM accounts" + where +
            " UNION SELECT serial FROM devices" + where +
            " ORDER BY serial LIMIT ?2 OFFSET ?3) p LEFT JOIN devices d ON d.serial = p.serial ORDER BY p.serial");
  };
  static const auto everything = queries(" WHERE CAST(?1 AS TEXT) IS NOT NULL");
  static const auto searched = queries(" WHERE LOWER(serial) LIKE ?1 ESCAPE '!'");
  const auto& sql = serialPart.empty() ? everything : searched;
  const std::string pattern = ContainsPattern(serialPart);
  const bool ok = Call(CallMode::kStatements, [&](Connection& conn) {
    const auto total = conn.Exec(sql.first.c_str(), {Value::Text(pattern)});
    const auto rows = conn.Exec(sql.second.c_str(), {Value::Text(pattern),
                                                     Value::Int(static_cast<std::int64_t>(limit)),
                                                     Value::Int(static_cast<std::int64_t>(offset))});
    if (!total || !rows) return false;
    page.total = static_cast<std::uint64_t>(total->Int(0, 0));
    page.devices.clear();
    for (std::size_t row = 0; row < rows->Count(); ++row) page.devices.push_back(DeviceAt(*rows, row));
    return true;
  });
  if (!ok) return std::nullopt;
  return page;
}

std::optional<std::optional<DeviceRecord>> SqlStorage::FindDevice(std::string_view serial) {
  std::optional<DeviceRecord> device;
  static const std::string sql = std::string(kDeviceColumns) +
                                 "FROM (SELECT serial FROM accounts WHERE serial = ?1 UNION "
                                 "SELECT serial FROM devices WHERE serial = ?1) p LEFT JOIN devices d ON d.serial = p.serial";
  const bool ok = Call(CallMode::kStatements, [&](Connection& conn) {
    const auto rows = conn.Exec(sql.c_str(), {Value::Text(serial)});
    if (!rows) return false;
    device.reset();
    if (rows->Count() > 0) device = DeviceAt(*rows, 0);
    return true;
  });
  if (!ok) return std::nullopt;
  return device;
}

std::optional<std::vector<DeviceUpdate>> SqlStorage::DeviceUpdates(std::string_view serial) {
  std::vector<DeviceUpdate> updates;
  const bool ok = Call(CallMode::kStatements, [&](Connection& conn) {
    const auto rows = conn.Exec(
        "SELECT release_id, sent_at, files_sent, ended_at, outcome, reason, confirmed_at FROM update_outcomes "
        "WHERE serial = ?1 ORDER BY sent_at DESC, release_id DESC",
        {Value::Text(serial)});
    if (!rows) return false;
    updates.clear();
    for (std::size_t i = 0; i < rows->Count(); ++i) {
      updates.push_back({rows->Int(i, 0), rows->Int(i, 1), static_cast<std::uint64_t>(rows->Int(i, 2)),
                         rows->Int(i, 3), rows->Text(i, 4), rows->Text(i, 5), rows->Int(i, 6)});
    }
    return true;
  });
  if (!ok) return std::nullopt;
  return updates;
}

std::optional<std::vector<OutcomeBucket>> SqlStorage::OutcomesOverTime(std::int64_t since, std::int64_t bucketSeconds) {
  errors_.Clear();
  if (bucketSeconds <= 0) return Fail("the bucket width must be positive"), std::nullopt;
  std::vector<OutcomeBucket> buckets;
  const bool ok = Call(CallMode::kStatements, [&](Connection& conn) {
    const auto rows = conn.Exec(
        "SELECT (ended_at / ?2) * ?2 AS start, outcome, count(*) FROM update_outcomes "
        "WHERE ended_at >= ?1 AND ended_at > 0 GROUP BY 1, 2 ORDER BY 1, 2",
        {Value::Int(since), Value::Int(bucketSeconds)});
    if (!rows) return false;
    buckets.clear();
    for (std::size_t i = 0; i < rows->Count(); ++i) {
      buckets.push_back({rows->Int(i, 0), rows->Text(i, 1), static_cast<std::uint64_t>(rows->Int(i, 2))});
    }
    return true;
  });
  if (!ok) return std::nullopt;
  return buckets;
}

}  // namespace jov_server
