/*
 * Follows an update list from the server's reply to the decision whether a file on the card is
 * current. The helpers build replies and manifests byte by byte, apart from the code under test,
 * so the 284-byte layout and the byte order are checked as well. DecodeUpdateList turns a reply
 * into entries or refuses it whole, SaveManifest writes entries to ver.dat, and IsEntryCurrent
 * compares one entry with the card and, where the entry asks for it, with an open ver.dat. Files
 * are opened by relative name, so a TempCard must exist before they are.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/test_seams.h"
#include "job/progress.h"
#include "job/update_job.h"
#include "platform/file_write.h"
#include "support/recording_window.h"
#include "support/temp_card.h"
#include "update/md5.h"
#include "update/update_list.h"

using testing_support::RecordingWindow;
using testing_support::TempCard;

namespace {

const std::u16string kInvalid = u"Invalid Response from server";
const std::u16string kInvalidLength = u"Invalid Response from server (#2)";

// Gives the 16 raw digest bytes, not hex text, because that is what a record holds. The explicit
// length matters: a digest may contain a zero byte, which would end a C string early.
std::string Md5Of(const std::string& content) {
  Md5Context context;
  Md5Init(&context);
  Md5Update(&context, reinterpret_cast<const unsigned char*>(content.data()),
            static_cast<std::uint32_t>(content.size()));
  Md5Final(&context);
  return std::string(reinterpret_cast<const char*>(context.digest), 16);
}

// One 284-byte entry; `bigEndianSize` chooses the wire's or ver.dat's order.
std::string Record(const std::string& path, std::uint32_t size, const std::string& revision, std::uint8_t useManifest,
                   const std::string& digest, bool bigEndianSize) {
  // The layout is path at 0 (248 bytes), size at 248 (4), revision at 252 (15), manifest flag at
  // 267 (1) and digest at 268 (16), 284 in all. Starting from zeros pads a short path with NULs; a
  // path of 248 characters fills its field and leaves no terminator.
  std::string bytes(284, '\0');
  bytes.replace(0, std::min<std::size_t>(path.size(), 248), path.substr(0, 248));
  for (int i = 0; i < 4; ++i) {
    // For 0x01020304 the first byte takes shift 24 on the wire, giving 01, and shift 0 for
    // ver.dat, giving 04. The cast keeps only the low eight bits of the shifted value.
    const int shift = bigEndianSize ? 24 - 8 * i : 8 * i;
    bytes[248 + i] = static_cast<char>(size >> shift);
  }
  // Padding first and cutting afterwards yields exactly 15 bytes for a revision of any length, so
  // the replacement cannot move the fields behind it. A revision of 15 characters has no NUL in
  // its field.
  bytes.replace(252, 15, (revision + std::string(15, '\0')).substr(0, 15));
  bytes[267] = static_cast<char>(useManifest);
  // The digest must be 16 bytes long; any other length would change the size of the record.
  bytes.replace(268, 16, digest);
  return bytes;
}

// An entry as the server sends it. The defaults serve tests that care about the path alone.
std::string Wire(const std::string& path, std::uint32_t size = 10, const std::string& revision = "r1",
                 std::uint8_t useManifest = 0, const std::string& digest = std::string(16, 'd')) {
  return Record(path, size, revision, useManifest, digest, true);
}

// The header is four bytes, with the count in the last two, high byte first. A count of -1 stands
// for the true number of entries; passing another one makes the header contradict the data, as in
// the case "count 2, one entry".
std::string Reply(const std::vector<std::string>& entries, int count = -1) {
  if (count < 0) count = static_cast<int>(entries.size());
  std::string reply = {'L', 'x', static_cast<char>(count >> 8), static_cast<char>(count & 0xff)};
  for (const auto& e : entries) reply += e;
  return reply;
}

// Only the window is set: the list functions under test send no request, so the credentials are
// not needed.
UpdateJob MakeJob(RecordingWindow& window) {
  UpdateJob job;
  job.window = &window;
  return job;
}

// Views the entry as raw memory, so padding or a reordered field in UpdateListEntry would show up
// as a difference from the hand-built record.
std::string EntryBytes(const UpdateListEntry& entry) {
  return std::string(reinterpret_cast<const char*>(&entry), sizeof entry);
}

TEST(UpdateListTest, DecodingAcceptsOrRefusesTheReply) {
  const std::string path248(248, 'p');  // no NUL inside the field
  struct Case {
    const char* name;
    std::string reply;
    ListDecodeResult result;
    std::u16string box;  // empty: none shown
    std::int32_t total;  // g_progressTotal afterwards; -7 means untouched
  };
  // An accepted length is exactly 4 + 284 * count: one entry takes 288 bytes, and 289 is refused.
  // A reply without room for a single entry gets the plain text, a longer one that contradicts its
  // count gets the "#2" text. The total is set once the length fits, before the paths are checked,
  // so lists refused for a path still show their count in g_progressTotal.
  const Case cases[] = {
      {"no entries", Reply({}), ListDecodeResult::kRejected, kInvalid, -7},
      {"29 bytes", Reply({}, 0) + std::string(25, '\0'), ListDecodeResult::kRejected, kInvalid, -7},
      {"one entry, 288 bytes", Reply({Wire("a.bin")}), ListDecodeResult::kOk, u"", 1},
      {"one entry, 289 bytes", Reply({Wire("a.bin")}) + "x", ListDecodeResult::kRejected, kInvalidLength, -7},
      {"count 2, one entry", Reply({Wire("a.bin")}, 2), ListDecodeResult::kRejected, kInvalidLength, -7},
      {"count 0, one entry", Reply({Wire("a.bin")}, 0), ListDecodeResult::kRejected, kInvalidLength, -7},
      {"three entries", Reply({Wire("a.bin"), Wire("b\\c.bin"), Wire("d\\e\\f")}), ListDecodeResult::kOk, u"", 3},
      {"safe look-alikes", Reply({Wire("..a\\b..c\\.\\c"), Wire(".hidden")}), ListDecodeResult::kOk, u"", 2},
      // Paths that would leave the card refuse the whole list, wherever they
      // stand in it.
      {"empty path", Reply({Wire("a.bin"), Wire("")}), ListDecodeResult::kRejected, kInvalid, 2},
      {"leading backslash", Reply({Wire("\\etc\\passwd")}), ListDecodeResult::kRejected, kInvalid, 1},
      {"UNC path", Reply({Wire("\\\\host\\share\\x")}), ListDecodeResult::kRejected, kInvalid, 1},
      {"leading slash", Reply({Wire("/etc/passwd"), Wire("a.bin")}), ListDecodeResult::kRejected, kInvalid, 2},
      {"drive", Reply({Wire("C:\\Windows\\x.dll")}), ListDecodeResult::kRejected, kInvalid, 1},
      {"relative drive", Reply({Wire("C:x.dll")}), ListDecodeResult::kRejected, kInvalid, 1},
      {"colon inside", Reply({Wire("a\\b:stream")}), ListDecodeResult::kRejected, kInvalid, 1},
      {"dot-dot first", Reply({Wire("..\\x.bin")}), ListDecodeResult::kRejected, kInvalid, 1},
      {"dot-dot inside", Reply({Wire("a\\..\\..\\x.bin")}), ListDecodeResult::kRejected, kInvalid, 1},
      {"dot-dot last", Reply({Wire("a\\..")}), ListDecodeResult::kRejected, kInvalid, 1},
      {"dot-dot alone", Reply({Wire("..")}), ListDecodeResult::kRejected, kInvalid, 1},
      {"dot-dot with slash", Reply({Wire("a/../../x.bin")}), ListDecodeResult::kRejected, kInvalid, 1},
      {"path without NUL", Reply({Wire(path248)}), ListDecodeResult::kRejected, kInvalid, 1},
      // Names a card's file system cannot hold refuse it too, named.
      {"a name the card cannot hold", Reply({Wire("a.bin"), Wire("sub\\what?.bin")}), ListDecodeResult::kRejected,
       u"The card cannot hold the file sub\\what?.bin of the update list (a character the card's file system refuses)",
       2},
      {"names that are one file on the card", Reply({Wire("Engine.bin"), Wire("engine.BIN")}),
       ListDecodeResult::kRejected,
       u"The card cannot hold the file engine.BIN of the update list (another entry of the same name when case is "
       u"ignored)",
       2},
  };
  for (const auto& c : cases) {
    RecordingWindow window;
    const UpdateJob job = MakeJob(window);
    // Starts with one stale entry, so that a refusal has to empty the vector and a success has to
    // replace its content, not add to it.
    std::vector<UpdateListEntry> entries(1);
    g_progressTotal = -7;
    const auto result =
        DecodeUpdateList(job, c.reply.data(), static_cast<std::int32_t>(c.reply.size()), &entries);
    EXPECT_EQ(result, c.result) << c.name;
    EXPECT_EQ(g_progressTotal, c.total) << c.name;
    const auto boxes = window.Boxes();
    if (c.box.empty()) {
      EXPECT_TRUE(boxes.empty()) << c.name;
      // For an accepted list the expected total is also the number of entries.
      EXPECT_EQ(static_cast<std::int32_t>(entries.size()), c.total) << c.name;
    } else {
      ASSERT_EQ(boxes.size(), 1u) << c.name;
      EXPECT_EQ(boxes[0].text, c.box) << c.name;
      EXPECT_EQ(boxes[0].flags, static_cast<unsigned>(MB_ICONWARNING)) << c.name;
      EXPECT_TRUE(entries.empty()) << c.name;
    }
    EXPECT_TRUE(window.Messages().empty()) << c.name;
  }
}

// Size bytes 00 00 04 00 on the wire mean 1024 and lie in memory and in
// ver.dat as 00 04 00 00; every other byte is copied as it came, in list order.
TEST(UpdateListTest, DecodedRecordsAreSavedAsTheyLieInMemory) {
  TempCard card;
  // The older file is there so that the save has to replace it; leftover bytes would break the
  // comparison below.
  card.Write("ver.dat", "an older manifest");
  const std::string digest = Md5Of("content");
  const std::string first = Wire("dir\\first.bin", 1024, "rev-0000000001x", 1, digest);
  // Four different size bytes reveal any swap, which a size such as 1024 with its three zero bytes
  // could partly hide.
  const std::string second = Wire("second.bin", 0x01020304, "r2", 0, std::string(16, '\x7f'));
  const std::string reply = Reply({first, second});

  RecordingWindow window;
  std::vector<UpdateListEntry> entries;
  ASSERT_EQ(DecodeUpdateList(MakeJob(window), reply.data(), static_cast<std::int32_t>(reply.size()), &entries),
            ListDecodeResult::kOk);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].size, 1024u);
  EXPECT_EQ(entries[1].size, 0x01020304u);
  EXPECT_STREQ(entries[0].path, "dir\\first.bin");
  EXPECT_EQ(entries[0].useManifest, 1);

  std::string expected = Record("dir\\first.bin", 1024, "rev-0000000001x", 1, digest, false) +
                         Record("second.bin", 0x01020304, "r2", 0, std::string(16, '\x7f'), false);
  EXPECT_EQ(EntryBytes(entries[0]) + EntryBytes(entries[1]), expected);

  ASSERT_TRUE(SaveManifest(entries));
  const std::string saved = card.Read("ver.dat");
  EXPECT_EQ(saved, expected);
  EXPECT_EQ(saved.substr(248, 4), std::string("\x00\x04\x00\x00", 4));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(card.Root()), {}), 1) << "a temporary file stayed";
}

TEST(UpdateListTest, FailedSaveKeepsTheOldManifest) {
  // The parentheses create one value-initialized entry; its contents do not matter here, since no
  // save succeeds.
  std::vector<UpdateListEntry> entries(1);
  std::strcpy(entries[0].path, "a.bin");
  {
    // The card refuses the bytes when they are flushed.
    TempCard card;
    card.Write("ver.dat", "old manifest");
    // The switch affects every flush until it is turned off again. The check in between is a
    // non-fatal EXPECT, so the reset runs even when the check fails and later tests can still
    // save.
    file_write_testing::FailFlushes(true);
    EXPECT_FALSE(SaveManifest(entries));
    file_write_testing::FailFlushes(false);
    EXPECT_EQ(card.Read("ver.dat"), "old manifest");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(card.Root()), {}), 1) << "a temporary file stayed";
  }
  {
    // The temporary file cannot replace ver.dat: it is removed again.
    TempCard card;
    // Writing a file below ver.dat makes ver.dat a folder that is not empty, and a rename cannot
    // put a file in its place. The one directory entry counted below is that folder.
    card.Write("ver.dat/keep", "x");
    EXPECT_FALSE(SaveManifest(entries));
    EXPECT_EQ(card.Read("ver.dat/keep"), "x");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(card.Root()), {}), 1) << "a temporary file stayed";
  }
}

// Contents of equal length, so that only the digest tells them apart.
const std::string kCard = "card content 1";
// Both contents are 14 characters long, which is also the default size in Entry.
const std::string kOther = "list content 2";
// The list separates folders with backslashes, while the tests write the same file to the card as
// a/b/c.bin.
const std::string kPath = "a\\b\\c.bin";

// The record is copied straight into the entry, so the size is laid down low byte first, as a
// little-endian machine keeps it in memory. digestOf is the content whose digest is stored, not
// the digest itself.
UpdateListEntry Entry(std::uint8_t useManifest, const std::string& digestOf, std::uint32_t size = 14,
                      const std::string& revision = "r1") {
  UpdateListEntry entry;
  const std::string bytes = Record(kPath, size, revision, useManifest, Md5Of(digestOf), false);
  std::memcpy(&entry, bytes.data(), sizeof entry);
  return entry;
}

// The size of 99 matches no content used here. Cases that are still current with such a record
// show that the size in ver.dat is not consulted.
std::string ManifestRecord(const std::string& path, const std::string& digestOf, const std::string& revision = "r1") {
  return Record(path, 99, revision, 0, Md5Of(digestOf), false);
}

// A direct entry is current when the card's file has the list's size and digest. A manifest entry
// first needs a record in ver.dat with its full path or bare file name and the same revision; the
// file is then held against the list's size and the record's digest.
TEST(UpdateListTest, EntryTestAgainstCardAndManifest) {
  struct Case {
    const char* name;
    bool fileOnCard;  // a/b/c.bin holding kCard
    UpdateListEntry entry;
    std::optional<std::string> manifest;  // ver.dat bytes, none: no ver.dat
    bool current;
    std::string digestAfter;  // content whose digest the entry then holds
  };
  // A complete record under another name. Placed first, it pushes the wanted record to offset 284,
  // so the search has to step over it in whole records.
  const std::string other = ManifestRecord("x.bin", kCard);
  // In "record's digest, not the list's" the entry arrives with the digest of kOther, the record
  // and the file agree on kCard, and the entry leaves holding the record's digest. Where the
  // answer is false, the entry keeps the digest it came with. Bytes that do not make up a full
  // record are ignored: 16 extra bytes do no harm, and a record of 283 bytes is not found.
  const Case cases[] = {
      {"direct, same size and digest", true, Entry(0, kCard), std::nullopt, true, kCard},
      {"direct, file missing", false, Entry(0, kCard), std::nullopt, false, kCard},
      {"direct, right size, other digest", true, Entry(0, kOther), std::nullopt, false, kOther},
      {"direct, other size", true, Entry(0, kCard, 15), std::nullopt, false, kCard},
      {"manifest entry without ver.dat", true, Entry(1, kCard), std::nullopt, false, kCard},
      {"record's digest, not the list's", true, Entry(1, kOther), ManifestRecord(kPath, kCard), true, kCard},
      {"record by bare file name", true, Entry(1, kOther), other + ManifestRecord("c.bin", kCard), true, kCard},
      {"case counts", true, Entry(1, kOther), ManifestRecord("A\\B\\C.BIN", kCard) + ManifestRecord("C.BIN", kCard),
       false, kOther},
      {"first of two records decides", true, Entry(1, kCard),
       ManifestRecord("c.bin", kOther) + ManifestRecord(kPath, kCard), false, kCard},
      {"revision differs", true, Entry(1, kCard), ManifestRecord(kPath, kCard, "r2"), false, kCard},
      {"list's size counts, not the record's", true, Entry(1, kCard, 15), ManifestRecord(kPath, kCard), false, kCard},
      {"list's digest, not the record's", true, Entry(1, kCard), ManifestRecord(kPath, kOther), false, kCard},
      {"record without file on card", false, Entry(1, kOther), ManifestRecord(kPath, kCard), false, kOther},
      {"300-byte ver.dat", true, Entry(1, kOther), ManifestRecord(kPath, kCard) + std::string(16, 'z'), true, kCard},
      {"record cut short", true, Entry(1, kOther), other + ManifestRecord(kPath, kCard).substr(0, 283), false, kOther},
      {"no record", true, Entry(1, kCard), other, false, kCard},
  };
  for (const auto& c : cases) {
    TempCard card;
    if (c.fileOnCard) card.Write("a/b/c.bin", kCard);
    std::FILE* manifest = nullptr;
    if (c.manifest) {
      card.Write("ver.dat", *c.manifest);
      manifest = std::fopen("ver.dat", "rb");
      ASSERT_NE(manifest, nullptr);
    }
    // The call may overwrite the digest and the cases are const, so each round works on a copy.
    UpdateListEntry entry = c.entry;
    // manifest is null in the cases without ver.dat, and even an entry that asks for the manifest
    // must then simply be reported as not current.
    EXPECT_EQ(IsEntryCurrent(entry, manifest), c.current) << c.name;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry.digest), 16), Md5Of(c.digestAfter)) << c.name;
    if (manifest != nullptr) {
      std::fclose(manifest);
      EXPECT_EQ(card.Read("ver.dat"), *c.manifest) << c.name;
    }
  }
}

// The loop opens ver.dat once and tests every entry against it: each search
// starts from the first record, and testing writes nothing.
TEST(UpdateListTest, OneOpenManifestServesEveryEntry) {
  TempCard card;
  const std::string names[] = {"one.bin", "two\\two.bin", "three.bin"};
  std::string manifestBytes;
  std::vector<UpdateListEntry> entries;
  for (const auto& name : names) {
    const std::string content = "content of " + name;
    std::string onCard = name;
    std::replace(onCard.begin(), onCard.end(), '\\', '/');
    card.Write(onCard, content);
    manifestBytes += Record(name, 1, "rev", 1, Md5Of(content), false);
    UpdateListEntry entry;
    // The list carries the digest of "stale", so an entry can only be current by way of its
    // manifest record. The size is the true one, because the list's size is what the file is
    // compared with.
    const std::string bytes = Record(name, static_cast<std::uint32_t>(content.size()), "rev", 1, Md5Of("stale"), false);
    std::memcpy(&entry, bytes.data(), sizeof entry);
    // The first entry tested matches the last record. A search that went on from there would miss
    // the other two, so each call has to return to the start of the file.
    entries.insert(entries.begin(), entry);  // list order opposite to the manifest's
  }
  manifestBytes += "trailing";
  card.Write("ver.dat", manifestBytes);

  std::FILE* manifest = std::fopen("ver.dat", "rb");
  ASSERT_NE(manifest, nullptr);
  for (auto& entry : entries) EXPECT_TRUE(IsEntryCurrent(entry, manifest)) << entry.path;
  // By now the first pass has put the record's digest into each entry; a repeated test must give
  // the same answer.
  for (auto& entry : entries) EXPECT_TRUE(IsEntryCurrent(entry, manifest)) << entry.path << " again";
  std::fclose(manifest);
  EXPECT_EQ(card.Read("ver.dat"), manifestBytes);
  // Inserting at the front made three.bin the first entry, and its "stale" digest has given way to
  // the one from ver.dat.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(entries[0].digest), 16), Md5Of("content of three.bin"));
}

}  // namespace
