// Tables devices, check_ins and logs: the fleet's records.
#include <map>

#include "server/storage/sql_storage_class.h"

namespace jov_server {

using sql::CallMode;
using sql::Connection;
using sql::Value;

// The device's row and the check_ins row are written in one transaction, so the two tables agree
// about each check. A repeated check starts the update figures over (files and bytes sent, the
// update's end), while the log counters keep their values, since logs are counted over the
// device's whole life.
bool SqlStorage::RecordCheck(std::string_view serial, std::int64_t now, std::string_view clientVersion,
                             std::uint64_t listEntries, std::uint64_t listBytes) {
  return Call(CallMode::kTransaction, [&](Connection& conn) {
    // A device first seen through a log (first_check 0) gets its first check now.
    return conn.Run(
               "INSERT INTO devices (serial, first_check, last_check, client_version, list_entries, list_bytes, "
               "files_sent, bytes_sent, update_ended, update_ended_at, logs_received, log_bytes, last_log) "
               "VALUES (?1, ?2, ?2, ?3, ?4, ?5, 0, 0, FALSE, 0, 0, 0, 0) ON CONFLICT (serial) DO UPDATE SET "
               "first_check = CASE WHEN devices.first_check = 0 THEN excluded.first_check "
               "ELSE devices.first_check END, "
               "last_check = excluded.last_check, client_version = excluded.client_version, "
               "list_entries = excluded.list_entries, list_bytes = excluded.list_bytes, files_sent = 0, "
               "bytes_sent = 0, update_ended = FALSE, update_ended_at = 0",
               {Value::Text(serial), Value::Int(now), Value::Text(clientVersion),
                Value::Int(static_cast<std::int64_t>(listEntries)), Value::Int(static_cast<std::int64_t>(listBytes))}) &&
           conn.Run("INSERT INTO check_ins (serial, at, client_version) VALUES (?1, ?2, ?3)",
                    {Value::Text(serial), Value::Int(now), Value::Text(clientVersion)});
  });
}

// Adds to the counters that RecordCheck set to zero, so they cover the files sent since the last
// check. It is an update only: a serial without a row in devices gets none here.
bool SqlStorage::RecordFileSent(std::string_view serial, std::uint64_t bytes) {
  return Statement("UPDATE devices SET files_sent = files_sent + 1, bytes_sent = bytes_sent + ?2 WHERE serial = ?1",
                   {Value::Text(serial), Value::Int(static_cast<std::int64_t>(bytes))});
}

// The mark holds until the next RecordCheck clears it. Like RecordFileSent, it makes no row for an
// unknown serial.
bool SqlStorage::RecordUpdateEnd(std::string_view serial, std::int64_t now) {
  return Statement("UPDATE devices SET update_ended = TRUE, update_ended_at = ?2 WHERE serial = ?1",
                   {Value::Text(serial), Value::Int(now)});
}

// Whether the index row is new decides whether the device's counters move: a 500-byte log reported
// twice under one path adds 1 to logs_received and 500 to log_bytes, once. Both writes share a
// transaction because an index row kept without its count would make every later attempt look like
// a repeat, and the log would stay uncounted.
bool SqlStorage::RecordLog(const LogRecord& log) {
  const auto size = static_cast<std::int64_t>(log.size);
  return Call(CallMode::kTransaction, [&](Connection& conn) {
    const auto indexed = conn.Exec(
        "INSERT INTO logs (serial, path, size, received) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT (serial, path) DO NOTHING",
        {Value::Text(log.serial), Value::Text(log.path), Value::Int(size), Value::Int(log.received)});
    if (!indexed) return false;
    // The row already there also keeps its first size and time, which are the ones the counters
    // include.
    if (indexed->Changed() == 0) return true;  // indexed and counted already
    // A device without a row starts with first_check 0, the value RecordCheck takes as not yet
    // checked in. last_log moves only forward, so logs may be recorded out of order: with 200
    // stored, one received at 150 leaves 200.
    return conn.Run(
        "INSERT INTO devices (serial, first_check, last_check, client_version, list_entries, list_bytes, "
        "files_sent, bytes_sent, update_ended, update_ended_at, logs_received, log_bytes, last_log) "
        "VALUES (?1, 0, 0, '', 0, 0, 0, 0, FALSE, 0, 1, ?2, ?3) ON CONFLICT (serial) DO UPDATE SET "
        "logs_received = devices.logs_received + 1, log_bytes = devices.log_bytes + excluded.log_bytes, "
        "last_log = CASE WHEN devices.last_log > excluded.last_log THEN devices.last_log ELSE excluded.last_log END",
        {Value::Text(log.serial), Value::Int(size), Value::Int(log.received)});
  });
}

// Reads the devices, then their latest outcomes and their waves, and joins the three in memory by
// serial. One failed read fails the whole call, so no list comes back with outcomes or waves left
// out by an error. FindDevices gives the same kind of record for one page.
std::optional<std::vector<DeviceRecord>> SqlStorage::Devices() {
  std::vector<DeviceRecord> devices;
  const bool ok = Call(CallMode::kStatements, [&](Connection& conn) {
    const auto rows = conn.Exec(
        "SELECT serial, first_check, last_check, client_version, list_entries, list_bytes, files_sent, bytes_sent, "
        "update_ended, update_ended_at, logs_received, log_bytes, last_log FROM devices ORDER BY serial");
    if (!rows) return false;
    // Replaces whatever the vector held, so running this body again would not double the devices.
    devices.assign(rows->Count(), DeviceRecord());
    for (std::size_t row = 0; row < rows->Count(); ++row) {
      DeviceRecord& device = devices[row];
      device.serial = rows->Text(row, 0);
      device.firstCheck = rows->Int(row, 1);
      device.lastCheck = rows->Int(row, 2);
      device.clientVersion = rows->Text(row, 3);
      device.listEntries = static_cast<std::uint64_t>(rows->Int(row, 4));
      device.listBytes = static_cast<std::uint64_t>(rows->Int(row, 5));
      device.filesSent = static_cast<std::uint64_t>(rows->Int(row, 6));
      device.bytesSent = static_cast<std::uint64_t>(rows->Int(row, 7));
      device.updateEnded = rows->Bool(row, 8);
      device.updateEndedAt = rows->Int(row, 9);
      device.logsReceived = static_cast<std::uint64_t>(rows->Int(row, 10));
      device.logBytes = static_cast<std::uint64_t>(rows->Int(row, 11));
      device.lastLog = rows->Int(row, 12);
    }
    // The release each device was sent last (the higher one when two were
    // sent in the same second), and its wave in a rollout that is not
    // over. Looked up device by device through the primary key: a year of
    // outcomes is some forty rows a device, and comparing every row with
    // its device's latest took seconds.
    const auto outcomes = conn.Exec(
        "SELECT o.serial, o.release_id, o.outcome, o.reason, o.confirmed_at FROM devices d "
        "JOIN update_outcomes o ON o.serial = d.serial WHERE o.release_id = ("
        "SELECT l.release_id FROM update_outcomes l WHERE l.serial = d.serial "
        "ORDER BY l.sent_at DESC, l.release_id DESC LIMIT 1)");
    const auto waves = conn.Exec(
        "SELECT d.serial, d.wave FROM rollout_devices d JOIN rollouts r ON r.id = d.rollout_id "
        "WHERE r.state IN ('running', 'paused', 'halted')");
    if (!outcomes || !waves) return false;
    // The map points into the vector, which must not grow or be reordered while the map is in use.
    std::map<std::string, DeviceRecord*> bySerial;
    for (DeviceRecord& device : devices) bySerial[device.serial] = &device;
    for (std::size_t row = 0; row < outcomes->Count(); ++row) {
      const auto found = bySerial.find(outcomes->Text(row, 0));
      // The serial may be missing from the map, as the devices were read by an earlier statement.
      // Should a serial have several rows here, the highest release is kept whatever their order.
      if (found == bySerial.end() || found->second->release > outcomes->Int(row, 1)) continue;
      DeviceRecord& device = *found->second;
      device.release = outcomes->Int(row, 1);
      device.outcome = outcomes->Text(row, 2);
      device.outcomeReason = outcomes->Text(row, 3);
      // A confirmed_at of 0 stands for not confirmed.
      device.confirmed = outcomes->Int(row, 4) > 0;
    }
    for (std::size_t row = 0; row < waves->Count(); ++row) {
      const auto found = bySerial.find(waves->Text(row, 0));
      // Waves are stored from 0 and reported from 1: stored wave 0 becomes 1. That leaves 0 free
      // for a device in no such rollout, as kDeviceColumns reports it. A rollout may also name a
      // serial that has no row in devices; it is passed over.
      if (found != bySerial.end()) found->second->rolloutWave = waves->Int(row, 1) + 1;
    }
    return true;
  });
  if (!ok) return std::nullopt;
  return devices;
}

// Oldest first, with the path settling equal times so that the order is stable. A serial without
// logs gives an empty list; none means the read failed.
std::optional<std::vector<LogRecord>> SqlStorage::Logs(std::string_view serial) {
  std::vector<LogRecord> logs;
  const bool ok = Call(CallMode::kStatements, [&](Connection& conn) {
    const auto rows =
        conn.Exec("SELECT path, size, received FROM logs WHERE serial = ?1 ORDER BY received, path", {Value::Text(serial)});
    if (!rows) return false;
    logs.clear();
    for (std::size_t row = 0; row < rows->Count(); ++row) {
      logs.push_back({std::string(serial), rows->Text(row, 0), static_cast<std::uint64_t>(rows->Int(row, 1)),
                      rows->Int(row, 2)});
    }
    return true;
  });
  if (!ok) return std::nullopt;
  return logs;
}

// Pages through the whole index by key: the caller passes the serial and path of the last row it
// got, or two empty strings to begin. Rows added or removed between pages do not shift the next
// one, as they would with an offset. The pair is compared as a whole: after ("A", "x") comes ("A",
// "y"), then ("B", "a"), although "a" sorts before "x". A page shorter than the limit reached the
// end of the index.
std::optional<std::vector<LogRecord>> SqlStorage::LogIndexAfter(std::string_view serial, std::string_view path,
                                                                std::size_t limit) {
  std::vector<LogRecord> logs;
  const bool ok = Call(CallMode::kStatements, [&](Connection& conn) {
    logs.clear();
    const auto rows = conn.Exec(
        "SELECT serial, path, size, received FROM logs WHERE (serial, path) > (?1, ?2) ORDER BY serial, path LIMIT ?3",
        {Value::Text(serial), Value::Text(path), Value::Int(static_cast<std::int64_t>(limit))});
    if (!rows) return false;
    for (std::size_t row = 0; row < rows->Count(); ++row) {
      logs.push_back({rows->Text(row, 0), rows->Text(row, 1), static_cast<std::uint64_t>(rows->Int(row, 2)),
                      rows->Int(row, 3)});
    }
    return true;
  });
  if (!ok) return std::nullopt;
  return logs;
}

// Asks for one serial at a time and stops at its first log, so a device with many logs costs no
// more than one with few. The result keeps the order of the input, and a serial given twice can
// appear twice. An empty input gives an empty list without a query.
std::optional<std::vector<std::string>> SqlStorage::SerialsWithLogs(const std::vector<std::string>& serials) {
  std::vector<std::string> found;
  const bool ok = Call(CallMode::kStatements, [&](Connection& conn) {
    found.clear();
    for (const std::string& serial : serials) {
      const auto rows = conn.Exec("SELECT 1 FROM logs WHERE serial = ?1 LIMIT 1", {Value::Text(serial)});
      if (!rows) return false;
      if (!rows->Empty()) found.push_back(serial);
    }
    return true;
  });
  if (!ok) return std::nullopt;
  return found;
}

// Integer division rounds each time down to the start of its bucket: with buckets of 3600 s, a
// check at 7300 falls in the one starting at 7200. The first bucket counts only from `since`, so
// it may be partial and its start may lie before `since`. Buckets without a check are absent, not
// zero.
std::optional<std::vector<CheckInBucket>> SqlStorage::CheckIns(std::int64_t since, std::int64_t bucketSeconds) {
  errors_.Clear();
  // Refused before the query, which divides by the width.
  if (bucketSeconds <= 0) return Fail("the bucket width must be positive"), std::nullopt;
  std::vector<CheckInBucket> buckets;
  const bool ok = Call(CallMode::kStatements, [&](Connection& conn) {
    const auto rows =
        conn.Exec("SELECT (at / ?2) * ?2 AS start, count(*) FROM check_ins WHERE at >= ?1 GROUP BY 1 ORDER BY 1",
                  {Value::Int(since), Value::Int(bucketSeconds)});
    if (!rows) return false;
    buckets.clear();
    for (std::size_t row = 0; row < rows->Count(); ++row) {
      buckets.push_back({rows->Int(row, 0), static_cast<std::uint64_t>(rows->Int(row, 1))});
    }
    return true;
  });
  if (!ok) return std::nullopt;
  return buckets;
}

// The figures come back only when all five reads succeeded, so a failed one is not mistaken for a
// zero.
std::optional<FleetFigures> SqlStorage::Figures() {
  FleetFigures figures;
  const bool ok = Call(CallMode::kStatements, [&](Connection& conn) {
    // Over an empty table SUM gives NULL, hence the COALESCE. PostgreSQL sums BIGINT columns as
    // NUMERIC, hence the cast back to an integer.
    const auto devices =
        conn.Exec("SELECT count(*), CAST(COALESCE(SUM(logs_received), 0) AS BIGINT), "
                  "CAST(COALESCE(SUM(log_bytes), 0) AS BIGINT) FROM devices");
    // Each device's latest row (the higher release when two were sent in
    // the same second, as Devices reads them).
    const auto last = conn.Exec(
        "SELECT o.release_id, o.outcome, count(*) FROM update_outcomes o WHERE NOT EXISTS ("
        "SELECT 1 FROM update_outcomes l WHERE l.serial = o.serial AND "
        "(l.sent_at > o.sent_at OR (l.sent_at = o.sent_at AND l.release_id > o.release_id))) "
        "GROUP BY o.release_id, o.outcome ORDER BY 1, 2");
    const auto rollouts = conn.Exec("SELECT state, count(*) FROM rollouts GROUP BY state ORDER BY 1");
    // The highest entry number, not a count of rows: entries removed from the start of the log
    // still count while later ones remain.
    const auto audit = conn.Exec("SELECT COALESCE(MAX(id), 0) FROM audit_log");
    const auto retained = conn.Exec(
        "SELECT logs, outcomes, memberships, releases, store_files, audit_entries, finished FROM retention_runs "
        "WHERE id = 1");
    if (!devices || !last || !rollouts || !audit || !retained) return false;
    const auto count = [](const sql::Rows& rows, std::size_t i, std::size_t column) {
      return static_cast<std::uint64_t>(rows.Int(i, column));
    };
    figures.devices = count(*devices, 0, 0);
    figures.logFiles = count(*devices, 0, 1);
    figures.logBytes = count(*devices, 0, 2);
    figures.auditEntries = count(*audit, 0, 0);
    // Without the row the retention figures keep their defaults. The values below are given by
    // position, so the column order in the query and the member order must stay in step.
    if (!retained->Empty()) {
      figures.retained = {count(*retained, 0, 0), count(*retained, 0, 1), count(*retained, 0, 2),
                          count(*retained, 0, 3), count(*retained, 0, 4), count(*retained, 0, 5)};
      // A run under way has not finished: the last one that did is older.
      figures.retentionFinished = retained->Int(0, 6);
    }
    // One item for each pair of release and outcome, with the number of devices whose latest row
    // has that pair. Devices never sent a release are in none of them.
    for (std::size_t i = 0; i < last->Count(); ++i) {
      figures.lastRelease.emplace_back(last->Int(i, 0), last->Text(i, 1), count(*last, i, 2));
    }
    for (std::size_t i = 0; i < rollouts->Count(); ++i) {
      figures.rolloutStates.emplace_back(rollouts->Text(i, 0), count(*rollouts, i, 1));
    }
    return true;
  });
  if (!ok) return std::nullopt;
  return figures;
}

}  // namespace jov_server
