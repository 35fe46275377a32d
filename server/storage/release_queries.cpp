// Tables releases, release_files, device_tags, device_groups and
// device_pins: what the maker publishes, and which device gets what.
#include <algorithm>
#include <map>
#include <string>

#include "server/common/clock.h"
#include "server/storage/sql_storage_class.h"

namespace jov_server {

using sql::CallMode;
using sql::Connection;
using sql::Value;

namespace {

// Held while a release is numbered, so that two made at once by two
// instances get two numbers ("JOVRELEA").
constexpr std::int32_t kReleaseNumberLock = 0x4A4F5652;
// A full batch binds 100 rows of 7 values, 700 parameters in one statement. InsertFiles tells its
// two texts apart by this number of rows, so it has to stay above 1.
constexpr std::size_t kFilesPerInsert = 100;
// Has to equal both the columns named in FileInsert's text and the values InsertFiles appends per
// row. If one of the three changes alone, the values no longer line up with their parameters.
constexpr int kFileColumns = 7;

// "INSERT ... VALUES (?1, ..., ?7), (?8, ...)" for `rows` rows. Made once per
// size and kept for the program's life: statements are known by their text's
// address.
std::string FileInsert(std::size_t rows) {
  std::string sql =
      "INSERT INTO release_files (release_id, position, path, size, md5, use_manifest, content) VALUES ";
  // The number runs on from row to row and does not start again: the first row takes ?1 to ?7, the
  // second ?8 to ?14. That is the order in which InsertFiles appends its values.
  int parameter = 1;
  for (std::size_t row = 0; row < rows; ++row) {
    sql += row == 0 ? "(" : ", (";
    for (int column = 0; column < kFileColumns; ++column) {
      sql += (column == 0 ? "?" : ", ?") + std::to_string(parameter++);
    }
    sql += ")";
  }
  return sql;
}

// Writes full batches of 100 and then the rest one row at a time: 250 files make two inserts of
// 100 and fifty of one. So two statement texts serve a list of whatever length. An empty list
// inserts nothing and succeeds. It runs within CreateRelease's transaction, where a false from
// here fails the whole creation.
bool InsertFiles(Connection& conn, std::int64_t releaseId, const std::vector<ReleaseFile>& files) {
  static const std::string kBatch = FileInsert(kFilesPerInsert);
  static const std::string kOne = FileInsert(1);
  std::size_t at = 0;
  while (at < files.size()) {
    const std::size_t rows = files.size() - at >= kFilesPerInsert ? kFilesPerInsert : 1;
    std::vector<Value> values;
    values.reserve(rows * kFileColumns);
    for (std::size_t row = 0; row < rows; ++row, ++at) {
      const ReleaseFile& file = files[at];
      values.push_back(Value::Int(releaseId));
      // The file's place in the whole list, not in its batch, as `at` runs on across batches: the
      // first file of the second batch gets 100. ReleaseFiles sorts by it to give the files back
      // in the order they came in.
      values.push_back(Value::Int(static_cast<std::int64_t>(at)));
      values.push_back(Value::Text(file.path));
      values.push_back(Value::Int(static_cast<std::int64_t>(file.size)));
      values.push_back(Value::Bytes(file.md5));
      values.push_back(Value::Bool(file.useManifest));
      values.push_back(Value::Text(file.content));
    }
    // Both strings are static, so c_str() gives the same address at each call, as a statement
    // known by its address needs.
    if (!conn.Exec((rows == kFilesPerInsert ? kBatch : kOne).c_str(), values)) return false;
  }
  return true;
}

// Reads by column number, so the order here has to follow the SELECT list in kReleaseColumns. A
// column put in the middle there moves all that follow it here.
ReleaseRecord ReleaseOfRow(const sql::Rows& rows, std::size_t row) {
  return {rows.Int(row, 0),
          rows.Text(row, 1),
          rows.Text(row, 2),
          rows.Int(row, 3),
          static_cast<std::uint64_t>(rows.Int(row, 4)),
          static_cast<std::uint64_t>(rows.Int(row, 5)),
          rows.Int(row, 6),
          rows.Int(row, 7)};
}

// Ends in a space so that a WHERE or ORDER BY can be appended directly. Its users join it into
// static strings, which keeps each full statement at one address.
constexpr const char* kReleaseColumns =
    "SELECT id, name, notes, created, file_count, total_bytes, retired, last_used FROM releases ";

// An empty body means the maker had no document to give. Failing on it fails CreateRelease, so a
// release that was to have a document is not created without one.
bool InsertReleaseDocument(Connection& conn, std::int64_t releaseId, const StoredReleaseDocument& document) {
  if (document.body.empty()) return conn.Fail("the release's document could not be made");
  return conn.Run("INSERT INTO release_documents (release_id, body, expires) VALUES (?1, ?2, ?3)",
                  {Value::Int(releaseId), Value::Bytes(document.body), Value::Int(document.expires)});
}

// Appends to `groups` without clearing it, so the caller passes an empty list. Groups that share a
// position are ordered by name, which keeps the order the same from one read to the next.
bool ReadGroups(Connection& conn, std::vector<DeviceGroup>& groups) {
  const auto rows = conn.Exec("SELECT name, position, rule, release_id FROM device_groups ORDER BY position, name");
  if (!rows) return false;
  for (std::size_t i = 0; i < rows->Count(); ++i) {
    DeviceGroup group{rows->Text(i, 0), rows->Int(i, 1), rows->Text(i, 2), std::nullopt};
    // A NULL leaves releaseId empty: the group follows no release. Read as a plain number, that
    // could not be told from a release's number.
    if (!rows->IsNull(i, 3)) group.releaseId = rows->Int(i, 3);
    groups.push_back(std::move(group));
  }
  return true;
}

}  // namespace

// Moves last_used up to `now` for the releases in use, and never back, as a row with a later time
// is skipped. It has to run before a change that may end a use, since afterwards the release no
// longer counts as in use. For example, a release made on day 1 and unpinned on day 90 is stamped
// 90 just before the pin goes, so a cutoff of day 60 does not retire it.
bool StampReleasesInUse(Connection& conn, std::int64_t now) {
  return conn.Run("UPDATE releases SET last_used = ?1 WHERE last_used < ?1 AND id IN (" JOV_RELEASES_IN_USE ")",
                  {Value::Int(now)});
}

// Fails for a number that does not exist as well as for a retired release. SetGroup, PinDevice and
// CreateRollout call it after taking the rollouts' lock, which RetireReleasesUnusedSince takes
// too, so the answer still holds when they write the release number in the same transaction.
bool RefuseRetiredRelease(Connection& conn, std::int64_t releaseId) {
  const auto rows = conn.Exec("SELECT retired FROM releases WHERE id = ?1", {Value::Int(releaseId)});
  if (!rows) return false;
  if (rows->Empty()) return conn.Fail("no release number " + std::to_string(releaseId));
  // The column holds 0 for a release that can be given and the time of retiring for one that
  // cannot, so anything but 0 refuses.
  if (rows->Int(0, 0) != 0) {
    return conn.Fail("release " + std::to_string(releaseId) + " is retired: its files are gone");
  }
  return true;
}

// Returns the new release's number, or nothing on failure; `nameTaken`, which may be null, tells a
// name in use from the other failures. The release's row, its files and its document are written
// in one transaction, so a reader does not find a release with half its files.
std::optional<std::int64_t> SqlStorage::CreateRelease(const ReleaseRecord& release,
                                                      const std::vector<ReleaseFile>& files, bool* nameTaken,
                                                      const ReleaseDocumentMaker& document) {
  if (nameTaken != nullptr) *nameTaken = false;
  std::int64_t id = 0;
  bool taken = false;
  const bool ok = Call(CallMode::kTransaction, [&](Connection& conn) {
    // Comes before the name is looked up as well as before the number is chosen. Without it, two
    // creations at once could both find the name free.
    if (!conn.LockUntilCommit(kReleaseNumberLock, "releases")) return false;
    const auto same = conn.Exec("SELECT count(*) FROM releases WHERE name = ?1", {Value::Text(release.name)});
    if (!same) return false;
    if (same->Int(0, 0) != 0) {
      taken = true;
      return conn.Fail("a release named " + release.name + " exists already");
    }
    const auto last = conn.Exec("SELECT COALESCE(MAX(id), 0) FROM releases");
    if (!last) return false;
    // The highest number plus one, or 1 in an empty table, where COALESCE turns the NULL into 0.
    // Retiring marks a release's row and leaves it in place, so it does not free the number for
    // another release.
    id = last->Int(0, 0) + 1;
    // ?4 is bound once and used twice: last_used starts at the creation time, so a release not yet
    // given to a device has a full unused period before it can be retired. The document is made
    // last, inside the transaction, because its maker needs the number chosen just above; the lock
    // is held while it works.
    return conn.Run("INSERT INTO releases (id, name, notes, created, file_count, total_bytes, last_used, retired) "
                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?4, 0)",
                    {Value::Int(id), Value::Text(release.name), Value::Text(release.notes), Value::Int(release.created),
                     Value::Int(static_cast<std::int64_t>(files.size())),
                     Value::Int(static_cast<std::int64_t>(release.totalBytes))}) &&
           InsertFiles(conn, id, files) && (!document || InsertReleaseDocument(conn, id, document(id)));
  });
  // Set after the call and before the check for failure, because a taken name is itself a failure
  // and the caller needs the flag in just that case.
  if (nameTaken != nullptr) *nameTaken = taken;
  if (!ok) return std::nullopt;
  return id;
}

std::optional<std::vector<ReleaseRecord>> SqlStorage::Releases() {
  std::vector<ReleaseRecord> releases;
  static const std::string kSql = std::string(kReleaseColumns) + "ORDER BY id";
  const bool ok = Call(CallMode::kStatements, [&](Connection& conn) {
    const auto rows = conn.Exec(kSql.c_str());
    if (!rows) return false;
    for (std::size_t i = 0; i < rows->Count(); ++i) releases.push_back(ReleaseOfRow(*rows, i));
    return true;
  });
  if (!ok) return std::nullopt;
  return releases;
}

std::optional<std::optional<ReleaseRecord>> SqlStorage::ReleaseNumbered(std::int64_t number) {
  static const std::string kSql = std::string(kReleaseColumns) + "WHERE id = ?1";
  return OneRelease(kSql.c_str(), Value::Int(number));
}

std::optional<std::optional<ReleaseRecord>> SqlStorage::ReleaseNamed(std::string_view name) {
  static const std::string kSql = std::string(kReleaseColumns) + "WHERE name = ?1";
  return OneRelease(kSql.c_str(), Value::Text(name));
}

// Gives three answers: nothing when the query failed, an empty inner value when no release
// matches, and otherwise the record. The text of `sql` has to keep its address for the program's
// life, which both callers ensure with a static string.
std::optional<std::optional<ReleaseRecord>> SqlStorage::OneRelease(const char* sql, const Value& key) {
  std::optional<ReleaseRecord> found;
  const bool ok = Call(CallMode::kStatements, [&](Connection& conn) {
    const auto rows = conn.Exec(sql, {key});
    if (!rows) return false;
    if (!rows->Empty()) found = ReleaseOfRow(*rows, 0);
    return true;
  });
  if (!ok) return std::nullopt;
  // Wraps `found` even when it is empty, so that "no such release" reaches the caller as a success
  // with nothing inside, apart from the failure returned above.
  return found;
}

// A number without file rows gives an empty list and not a failure. That is so for an unknown
// release and for a retired one whose files RemoveRetiredReleaseFiles has deleted, so a caller
// that must tell them apart has to read the release's own record.
std::optional<std::vector<ReleaseFile>> SqlStorage::ReleaseFiles(std::int64_t releaseId) {
  std::vector<ReleaseFile> files;
  const bool ok = Call(CallMode::kStatements, [&](Connection& conn) {
    const auto rows = conn.Exec(
        "SELECT path, size, md5, use_manifest, content FROM release_files WHERE release_id = ?1 ORDER BY position",
        {Value::Int(releaseId)});
    if (!rows) return false;
    files.reserve(rows->Count());
    for (std::size_t i = 0; i < rows->Count(); ++i) {
      files.push_back({rows->Text(i, 0), static_cast<std::uint64_t>(rows->Int(i, 1)), rows->Text(i, 2),
                       rows->Bool(i, 3), rows->Text(i, 4)});
    }
    return true;
  });
  if (!ok) return std::nullopt;
  return files;
}

// Gives each content once, however many files and releases list it, in no set order. The whole
// result is held in memory; ListedContentsAfter reads the same column page by page.
std::optional<std::vector<std::string>> SqlStorage::ListedContents() {
  std::vector<std::string> contents;
  const bool ok = Call(CallMode::kStatements, [&](Connection& conn) {
    const auto rows = conn.Exec("SELECT DISTINCT content FROM release_files");
    if (!rows) return false;
    contents.reserve(rows->Count());
    for (std::size_t i = 0; i < rows->Count(); ++i) contents.push_back(rows->Text(i, 0));
    return true;
  });
  if (!ok) return std::nullopt;
  return contents;
}

// Pages by key: the caller passes the last content it got as the next `after`, and a page shorter
// than `limit` is the last. With contents a to e and a limit of 2, `after` b gives c and d, then
// `after` d gives e. GROUP BY makes one row of a content listed by several releases, with the
// lowest release number that lists it.
std::optional<std::vector<ListedContent>> SqlStorage::ListedContentsAfter(std::string_view after,
                                                                        std::size_t limit) {
  std::vector<ListedContent> contents;
  const bool ok = Call(CallMode::kStatements, [&](Connection& conn) {
    contents.clear();
    const auto rows = conn.Exec(
        "SELECT content, MIN(release_id), MIN(size) FROM release_files WHERE content > ?1 "
        "GROUP BY content ORDER BY content LIMIT ?2",
        {Value::Text(after), Value::Int(static_cast<std::int64_t>(limit))});
    if (!rows) return false;
    for (std::size_t i = 0; i < rows->Count(); ++i) {
      contents.push_back({rows->Text(i, 0), rows->Int(i, 1), static_cast<std::uint64_t>(rows->Int(i, 2))});
    }
    return true;
  });
  if (!ok) return std::nullopt;
  return contents;
}

// Retires the releases last used before `before` that nothing uses now, and returns their numbers.
// Stamping comes first, so a release in use gets a fresh last_used. With `before` 100 and `now`
// 200, an unused release last used at 90 is marked retired at 200, and one last used at exactly
// 100 stays.
std::optional<std::vector<std::int64_t>> SqlStorage::RetireReleasesUnusedSince(std::int64_t before, std::int64_t now) {
  std::vector<std::int64_t> retired;
  const bool ok = Call(CallMode::kTransaction, [&](Connection& conn) {
    retired.clear();
    // Under the lock that giving a release takes: none is given one that
    // is being retired, nor one retired here.
    if (!conn.LockUntilCommit(kRolloutLock, "rollouts") || !StampReleasesInUse(conn, now)) return false;
    // The NOT IN is needed beside the stamp: were `before` later than `now`, a stamp just made
    // would still be older than the cutoff, and only this condition would keep a release in use.
    const auto rows = conn.Exec(
        "UPDATE releases SET retired = ?2 WHERE retired = 0 AND last_used < ?1 AND id NOT IN (" JOV_RELEASES_IN_USE
        ") RETURNING id",
        {Value::Int(before), Value::Int(now)});
    if (!rows) return false;
    for (std::size_t i = 0; i < rows->Count(); ++i) retired.push_back(rows->Int(i, 0));
    return true;
  });
  if (!ok) return std::nullopt;
  // RETURNING promises no order, so the numbers are sorted here.
  std::sort(retired.begin(), retired.end());
  return retired;
}

// Deletes at most `limit` file rows of retired releases in one transaction and returns how many
// went. The caller repeats it until the count is below `limit`; that last call also clears the
// signatures and documents.
std::optional<std::uint64_t> SqlStorage::RemoveRetiredReleaseFiles(std::size_t limit) {
  std::uint64_t removed = 0;
  const bool ok = Call(CallMode::kTransaction, [&](Connection& conn) {
    const auto deleted = conn.Exec(
        "DELETE FROM release_files WHERE (release_id, position) IN (SELECT f.release_id, f.position "
        "FROM release_files f JOIN releases r ON r.id = f.release_id WHERE r.retired > 0 LIMIT ?1)",
        {Value::Int(static_cast<std::int64_t>(limit))});
    if (!deleted) return false;
    removed = deleted->Changed();
    // A full batch may have left rows behind, so the documents wait. With a limit of 100, 250 rows
    // go as 100, 100 and 50, and the third call clears the documents; 200 rows need a third call
    // that removes 0.
    if (removed == limit) return true;
    // Their lists gone, their documents name files no one can be sent.
    return conn.Run("DELETE FROM release_signatures WHERE release_id IN (SELECT id FROM releases WHERE retired > 0)") &&
           conn.Run("DELETE FROM release_documents WHERE release_id IN (SELECT id FROM releases WHERE retired > 0)");
  });
  if (!ok) return std::nullopt;
  return removed;
}

// Removes first and sets afterwards, so a name in both lists ends up with its new value. A name
// given twice in `set` keeps the later value, as the second insert updates the first one's row.
// One transaction holds it all: a failure midway does not leave half of the tags changed.
bool SqlStorage::SetDeviceTags(std::string_view serial, const std::vector<std::pair<std::string, std::string>>& set,
                               const std::vector<std::string>& remove) {
  return Call(CallMode::kTransaction, [&](Connection& conn) {
    for (const std::string& name : remove) {
      if (!conn.Run("DELETE FROM device_tags WHERE serial = ?1 AND name = ?2", {Value::Text(serial), Value::Text(name)})) {
        return false;
      }
    }
    for (const auto& [name, value] : set) {
      if (!conn.Run("INSERT INTO device_tags (serial, name, value) VALUES (?1, ?2, ?3) "
                    "ON CONFLICT (serial, name) DO UPDATE SET value = excluded.value",
                    {Value::Text(serial), Value::Text(name), Value::Text(value)})) {
        return false;
      }
    }
    return true;
  });
}

bool SqlStorage::SetGroup(const DeviceGroup& group) {
  return Call(CallMode::kTransaction, [&](Connection& conn) {
    // The stamp comes before the group is rewritten, while the release it follows now still counts
    // as in use. Done after, a release the group has just left would keep an old last_used.
    if (!conn.LockUntilCommit(kRolloutLock, "rollouts") || !StampReleasesInUse(conn, UnixSeconds())) return false;
    if (group.releaseId && !RefuseRetiredRelease(conn, *group.releaseId)) return false;
    return conn.Run(
        // A group that follows no release has a NULL there, typed for PostgreSQL.
        "INSERT INTO device_groups (name, position, rule, release_id) VALUES (?1, ?2, ?3, CAST(?4 AS BIGINT)) "
        "ON CONFLICT (name) DO UPDATE SET position = excluded.position, rule = excluded.rule, "
        "release_id = excluded.release_id",
        {Value::Text(group.name), Value::Int(group.position), Value::Text(group.rule),
         group.releaseId ? Value::Int(*group.releaseId) : Value::NullText()});
  });
}

// Tells four cases apart: nothing returned for a failure, busyRollout set when a rollout holds the
// group, removed true when it went, and removed false with no busyRollout when there was no such
// group.
std::optional<GroupRemoval> SqlStorage::RemoveGroup(std::string_view name) {
  GroupRemoval removal;
  const bool ok = Call(CallMode::kTransaction, [&](Connection& conn) {
    removal = GroupRemoval{};
    // Under the rollouts' lock: a rollout started meanwhile either is seen
    // here or finds the group gone.
    if (!conn.LockUntilCommit(kRolloutLock, "rollouts") || !StampReleasesInUse(conn, UnixSeconds())) return false;
    // Any state but the two final ones keeps the group, so a paused or halted rollout does so too.
    // The lowest such number is the one reported.
    const auto busy = conn.Exec(
        "SELECT id FROM rollouts WHERE group_name = ?1 AND state NOT IN ('done', 'aborted') ORDER BY id LIMIT 1",
        {Value::Text(name)});
    if (!busy) return false;
    if (!busy->Empty()) {
      removal.busyRollout = busy->Int(0, 0);
      // The transaction succeeds here without having changed a group, so the call is told that
      // there is no removal to audit.
      NothingToAudit();
      return true;
    }
    const auto deleted = conn.Exec("DELETE FROM device_groups WHERE name = ?1", {Value::Text(name)});
    if (!deleted) return false;
    removal.removed = deleted->Changed() > 0;
    if (!removal.removed) NothingToAudit();
    return true;
  });
  if (!ok) return std::nullopt;
  return removal;
}

std::optional<std::vector<DeviceGroup>> SqlStorage::Groups() {
  std::vector<DeviceGroup> groups;
  if (!Call(CallMode::kStatements, [&](Connection& conn) { return ReadGroups(conn, groups); })) return std::nullopt;
  return groups;
}

// With no release given, the device's pin is deleted; otherwise the pin is set or replaced, one
// per serial. The stamp comes first for the sake of the release the old pin names, which may go
// out of use here.
bool SqlStorage::PinDevice(std::string_view serial, std::optional<std::int64_t> releaseId) {
  return Call(CallMode::kTransaction, [&](Connection& conn) {
    if (!conn.LockUntilCommit(kRolloutLock, "rollouts") || !StampReleasesInUse(conn, UnixSeconds())) return false;
    if (!releaseId) return conn.Run("DELETE FROM device_pins WHERE serial = ?1", {Value::Text(serial)});
    return RefuseRetiredRelease(conn, *releaseId) &&
           conn.Run("INSERT INTO device_pins (serial, release_id) VALUES (?1, ?2) "
                    "ON CONFLICT (serial) DO UPDATE SET release_id = excluded.release_id",
                    {Value::Text(serial), Value::Int(*releaseId)});
  });
}

std::optional<std::vector<FleetDevice>> SqlStorage::FleetDevices() {
  std::vector<FleetDevice> devices;
  const bool ok = Call(CallMode::kStatements, [&](Connection& conn) {
    // The LEFT JOIN keeps accounts without a pin and gives them 0, so the result lists each
    // account and not the pinned ones alone.
    const auto accounts = conn.Exec(
        "SELECT a.serial, CASE WHEN p.serial IS NULL THEN 0 ELSE 1 END FROM accounts a "
        "LEFT JOIN device_pins p ON p.serial = a.serial");
    const auto tags = conn.Exec("SELECT serial, name, value FROM device_tags");
    if (!accounts || !tags) return false;
    // All tags are read in one query and sorted by serial here, which spares a query per device.
    // Devices are taken from the accounts, so tags whose serial has no account are left out.
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> tagsOf;
    for (std::size_t i = 0; i < tags->Count(); ++i) tagsOf[tags->Text(i, 0)].emplace_back(tags->Text(i, 1), tags->Text(i, 2));
    for (std::size_t i = 0; i < accounts->Count(); ++i) {
      FleetDevice device{accounts->Text(i, 0), {}, accounts->Int(i, 1) != 0};
      if (const auto found = tagsOf.find(device.serial); found != tagsOf.end()) device.tags = found->second;
      devices.push_back(std::move(device));
    }
    return true;
  });
  if (!ok) return std::nullopt;
  return devices;
}

// Gathers what decides a device's release, its pin, tags and waves along with all groups and
// active rollouts, and leaves the choice to the caller. A serial found in no table is not a
// failure: it gets no pin, tags or waves, but the same groups and rollouts.
std::optional<DevicePlacement> SqlStorage::PlacementOf(std::string_view serial) {
  DevicePlacement placement;
  const bool ok = Call(CallMode::kStatements, [&](Connection& conn) {
    const auto pin = conn.Exec("SELECT release_id FROM device_pins WHERE serial = ?1", {Value::Text(serial)});
    if (!pin) return false;
    if (!pin->Empty()) placement.pinnedRelease = pin->Int(0, 0);
    const auto tags = conn.Exec("SELECT name, value FROM device_tags WHERE serial = ?1 ORDER BY name",
                                {Value::Text(serial)});
    if (!tags) return false;
    for (std::size_t i = 0; i < tags->Count(); ++i) placement.tags.emplace_back(tags->Text(i, 0), tags->Text(i, 1));
    if (!ReadGroups(conn, placement.groups) || !ReadActiveRollouts(conn, placement.rollouts)) return false;
    // A wave matters only together with an active rollout, so without one the last query is
    // spared.
    if (placement.rollouts.empty()) return true;
    // Not limited to active rollouts: the rows may name rollouts that are over, so a reader has to
    // match each rollout number against placement.rollouts.
    const auto waves = conn.Exec("SELECT rollout_id, wave FROM rollout_devices WHERE serial = ?1", {Value::Text(serial)});
    if (!waves) return false;
    for (std::size_t i = 0; i < waves->Count(); ++i) placement.waves.push_back({waves->Int(i, 0), waves->Int(i, 1)});
    return true;
  });
  if (!ok) return std::nullopt;
  return placement;
}

}  // namespace jov_server
