// The update list the server sends, read byte by byte as the tool reads it,
// against the catalog folder it was made from.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>

#include "protocol/list_record.h"
#include "protocol/replies.h"
#include "server/catalog/published_path.h"
#include "server_fixture.h"

using namespace server_testing;

namespace {

// One list entry taken out of its fixed-width fields. The revision and digest are kept as raw
// bytes of full length, which may include NULs; only the path ends at its first NUL.
struct WireEntry {
  std::string path;
  std::uint32_t size = 0;
  std::string revision;
  std::uint8_t useManifest = 0;
  std::string digest;
};

// Decodes an 'L' reply; fails the test when its layout is off.
std::vector<WireEntry> ParseList(const std::string& reply) {
  std::vector<WireEntry> entries;
  EXPECT_GE(reply.size(), 30u);
  // EXPECT records a failure but carries on, so this return is what keeps the reads below inside
  // the reply.
  if (reply.size() < kListHeaderSize) return entries;
  EXPECT_EQ(reply[0], kReplyList);
  // The count is two bytes, high byte first: 1 and 2 mean 258. The casts matter because a plain
  // char may be negative from 0x80 up.
  const std::size_t count = static_cast<unsigned char>(reply[2]) * 256u + static_cast<unsigned char>(reply[3]);
  EXPECT_EQ(reply.size(), kListHeaderSize + kListEntrySize * count);
  // From here on the size fits the count exactly, so each entry's offsets lie within the reply.
  if (reply.size() != kListHeaderSize + kListEntrySize * count) return entries;
  for (std::size_t k = 0; k < count; ++k) {
    const char* e = reply.data() + kListHeaderSize + kListEntrySize * k;
    WireEntry entry;
    const std::string field(e, kListPathSize);
    EXPECT_NE(field.find('\0'), std::string::npos) << "path not NUL-terminated in entry " << k;
    // Without a NUL, find gives npos and the whole field is taken, so the failure noted above does
    // not lead to a read past it.
    entry.path = field.substr(0, field.find('\0'));
    // The offsets come from the struct, so the test follows the layout declared there and reads
    // the number byte by byte, free of alignment and host byte order.
    entry.size = ReadBigEndian32(reinterpret_cast<const unsigned char*>(e + offsetof(UpdateListEntry, size)));
    entry.revision.assign(e + offsetof(UpdateListEntry, revision), kRevisionSize);
    entry.useManifest = static_cast<std::uint8_t>(e[offsetof(UpdateListEntry, useManifest)]);
    entry.digest.assign(e + offsetof(UpdateListEntry, digest), kListDigestSize);
    entries.push_back(entry);
  }
  return entries;
}

// Gives the 16 raw bytes and not hex text, to compare directly with the digest field of an entry.
std::string Md5(const std::string& content) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(content.data(), content.size(), digest, &length, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), length);
}

// A path listed twice keeps its last entry only, so a duplicate has to be caught by comparing the
// number of entries.
std::map<std::string, WireEntry> ByPath(const std::vector<WireEntry>& entries) {
  std::map<std::string, WireEntry> map;
  for (const WireEntry& entry : entries) map[entry.path] = entry;
  return map;
}

// Compares the reply with the files written: first number and order, then size, digest and flag by
// path, then the downloaded bytes. The files include an empty one, one with a NUL in it, one with
// a non-ASCII name and one over 300 KiB.
TEST(ServerCatalogTest, ListMatchesTheCatalog) {
  const std::string big(300 * 1024 + 7, '\x5a');
  const std::vector<std::pair<std::string, std::string>> files = {
      {"readme.txt", "hello card\n"},
      {"data/settings.cfg", "mode=1\n"},
      {"data/maps/m\xc3\xa4p.bin", std::string("\x00\x01\x02\xff", 4)},
      {"firmware/big.img", big},
      {"empty.dat", ""},
  };
  ServedCatalog served(files, [&](jov_server::ServerSettings& settings) {
    // The rules file lies beside the catalog folder; inside it, it would be listed as one more
    // file.
    const std::filesystem::path rules = settings.catalog.parent_path() / "rules";
    std::ofstream(rules) << "# files the device changes itself\n\ndata/*.cfg\n";
    settings.rules = rules;
  });

  // One transfer serves the whole test, because its cookie ties the downloads to the session that
  // got this list.
  CHttpTransfer transfer;
  const Reply reply = Post(transfer, served.server->Base() + kPathUpdateCheck, LoginParameters());
  const std::vector<WireEntry> entries = ParseList(reply.body);
  // Equal numbers, together with finding every file by path below, leave no room for an extra or
  // repeated entry.
  ASSERT_EQ(entries.size(), files.size());

  // Sorted by path, with "\" between folders.
  EXPECT_EQ(entries[0].path, "data\\maps\\m\xc3\xa4p.bin");
  EXPECT_EQ(entries[1].path, "data\\settings.cfg");
  EXPECT_EQ(entries[2].path, "empty.dat");
  EXPECT_EQ(entries[3].path, "firmware\\big.img");
  EXPECT_EQ(entries[4].path, "readme.txt");

  const auto listed = ByPath(entries);
  for (const auto& [relative, content] : files) {
    std::string published = relative;
    // The list uses "\" where the catalog has "/", so "data/settings.cfg" is looked up as
    // "data\settings.cfg".
    std::replace(published.begin(), published.end(), '/', '\\');
    ASSERT_TRUE(listed.contains(published)) << published;
    const WireEntry& entry = listed.at(published);
    EXPECT_EQ(entry.size, content.size()) << published;
    EXPECT_EQ(entry.digest, Md5(content)) << published;
    EXPECT_EQ(entry.useManifest, relative == "data/settings.cfg" ? 1 : 0) << published;
  }

  // Each entry downloads as "BF" and the catalog file's bytes.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Files are asked for by their place in the list, counted from 0, not by name.
    const Reply file = Post(transfer, served.server->Base() + kPathGetFile, GetFileParameters(static_cast<int>(i)));
    EXPECT_EQ(file.status, 200);
    ASSERT_GE(file.body.size(), 2u);
    EXPECT_EQ(file.body.substr(0, 2), "BF");
    EXPECT_EQ(Md5(file.body.substr(2)), entries[i].digest) << entries[i].path;
  }
  // The first index past the end: with five entries this asks for number 5, and no file may come
  // back.
  const Reply past =
      Post(transfer, served.server->Base() + kPathGetFile, GetFileParameters(static_cast<int>(entries.size())));
  EXPECT_NE(past.body.substr(0, 2), "BF");
}

// Uses two sessions, one from before the change and one from after it, to see what each is given.
// The second file stays untouched and shows that its digest and revision do not move with the
// other's.
TEST(ServerCatalogTest, ChangedFileGetsNewDigestAndRevision) {
  ServedCatalog served({{"a.bin", "first content"}, {"b.bin", "stays"}});
  const std::string base = served.server->Base();
  CHttpTransfer before;
  const auto first = ByPath(ParseList(Post(before, base + kPathUpdateCheck, LoginParameters()).body));

  // Same size, new bytes, and a modification time that surely differs.
  const std::filesystem::path file = served.folder.Catalog() / "a.bin";
  // Both contents are 13 bytes long, so the size cannot give the change away.
  testing_support::WriteFileBytes(file, "other content");
  std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) + std::chrono::seconds(2));

  // A session that got the old list no longer gets the changed file as if
  // it were the listed one.
  const Reply stale = Post(before, base + kPathGetFile, GetFileParameters(0));
  EXPECT_NE(stale.body.substr(0, 2), "BF");

  // A new transfer has no cookie yet, so it logs in as a new session and gets a list of its own.
  CHttpTransfer after;
  const auto second = ByPath(ParseList(Post(after, base + kPathUpdateCheck, LoginParameters()).body));
  ASSERT_TRUE(second.contains("a.bin"));
  EXPECT_EQ(second.at("a.bin").digest, Md5("other content"));
  EXPECT_NE(second.at("a.bin").digest, first.at("a.bin").digest);
  EXPECT_NE(second.at("a.bin").revision, first.at("a.bin").revision);
  EXPECT_EQ(second.at("b.bin").digest, first.at("b.bin").digest);
  EXPECT_EQ(second.at("b.bin").revision, first.at("b.bin").revision);
  // Entry 0 is a.bin, as the list is sorted by path; the new session gets the new bytes.
  EXPECT_EQ(Post(after, base + kPathGetFile, GetFileParameters(0)).body, "BFother content");
}

// The server must refuse to start, and its message must say what is wrong. One bad name is enough,
// since good.txt stays beside it in every row but the empty one. The long path is 120 + 1 + 127 =
// 248 bytes, one over the limit, while each name is short enough for the file system.
TEST(ServerCatalogTest, CatalogTheToolWouldRefuseIsNotServed) {
  struct Case {
    const char* what;
    std::string relative;  // empty: an empty catalog
    std::string expected;  // in the message
  };
  const Case cases[] = {
      {"empty catalog", "", "holds no file"},
      {"a drive-like name", "c:boot.ini", "c:boot.ini: the path holds ':'"},
      {"a backslash inside a name", "dir\\..\\x.bin", "holds '\\'"},
      {"a path over 247 bytes", std::string(120, 'a') + "/" + std::string(127, 'b'), "more than 247"},
      {"a name that is not UTF-8", "bad\xff.bin", "not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerFolder folder;
    std::string error;
    // The account exists in each row, so the rows differ only in what the catalog holds.
    ASSERT_TRUE(jov_server::SetAccountPassword(folder.AccountsFile(), kSerial, "password-1", error)) << error;
    folder.WriteCatalogFile("good.txt", "fine");
    if (c.relative.empty()) {
      // Writing the file and removing it again leaves a catalog folder that exists but is empty.
      std::filesystem::remove(folder.Catalog() / "good.txt");
    } else {
      folder.WriteCatalogFile(c.relative, "x");
    }
    jov_server::UpdateServer server(folder.Settings());
    EXPECT_FALSE(server.Start(error));
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
  }
}

// Anything in the catalog folder is offered to devices, so a database or log folder placed there
// must stop the start. The message has to name the option at fault.
TEST(ServerCatalogTest, LogsAndAccountsInsideTheCatalogAreRefused) {
  ServerFolder folder;
  std::string error;
  folder.WriteCatalogFile("good.txt", "fine");
  ASSERT_TRUE(jov_server::SetAccountPassword(folder.Catalog() / "accounts", kSerial, "password-1", error)) << error;
  jov_server::ServerSettings settings = folder.Settings();
  settings.database = folder.Catalog() / "accounts";
  EXPECT_FALSE(jov_server::UpdateServer(settings).Start(error));
  EXPECT_NE(error.find("--database"), std::string::npos) << error;

  // Starts again from fresh settings, so the database path of the first half cannot cause this
  // refusal.
  settings = folder.Settings();
  // The detour through ".." still ends inside the catalog and must be seen as such.
  settings.logs = folder.Catalog() / "sub" / ".." / "logs";
  EXPECT_FALSE(jov_server::UpdateServer(settings).Start(error));
  EXPECT_NE(error.find("--logs"), std::string::npos) << error;
}

// Only a part that is exactly ".." is refused: "a\..\b" fails, "a\..x\b" passes. Separators of
// either kind at the start and a drive letter fail as well, and the length limit is tried on both
// sides, at 247 and 248 bytes.
TEST(ServerCatalogTest, PublishedPathChecksMatchTheTool) {
  const std::pair<const char*, bool> cases[] = {
      {"a\\b.bin", true},  {"", false},   {"\\a.bin", false},  {"/a.bin", false}, {"C:\\a.bin", false},
      {"a\\..\\b", false}, {"..", false}, {"a\\..x\\b", true}, {"a/../b", false},
  };
  for (const auto& [path, ok] : cases) {
    EXPECT_EQ(jov_server::PublishedPathProblem(path).empty(), ok) << path;
  }
  EXPECT_TRUE(jov_server::PublishedPathProblem(std::string(247, 'x')).empty());
  EXPECT_FALSE(jov_server::PublishedPathProblem(std::string(248, 'x')).empty());
}

// Size and modification time are both the same after the rewrite, so a digest remembered by these
// two alone would be served wrongly. The first request matters: it makes the server work out the
// old digest before the file changes.
TEST(ServerCatalogTest, FileRewrittenInPlaceWithItsOldSizeAndTimeGetsANewDigest) {
  ServedCatalog served({{"a.txt", "first"}});
  const std::filesystem::path file = served.folder.Catalog() / "a.txt";
  CHttpTransfer transfer;
  ASSERT_EQ(ByPath(ParseList(Post(transfer, served.server->Base() + kPathUpdateCheck, LoginParameters()).body))
                .at("a.txt")
                .digest,
            Md5("first"));
  // Taken before the rewrite, as it holds the times to put back.
  struct stat before {};
  ASSERT_EQ(stat(file.c_str(), &before), 0);
  {
    // Opening for reading and writing does not truncate or replace the file, and "other" covers
    // the five bytes of "first". The block closes the stream, so the write is done before the
    // times are set; a later flush would change them again.
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out << "other";
  }
  // The modification time put back, as a careless copy tool may do.
  const timespec times[2] = {before.st_atim, before.st_mtim};
  // This sets the access and modification times only. The file's status change time still moves on
  // and cannot be set this way, so it remains as a sign of the rewrite.
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  CHttpTransfer again;
  EXPECT_EQ(ByPath(ParseList(Post(again, served.server->Base() + kPathUpdateCheck, LoginParameters()).body))
                .at("a.txt")
                .digest,
            Md5("other"));
}

}  // namespace
