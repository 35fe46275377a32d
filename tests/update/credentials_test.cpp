/*
 * Checks how a login is written to pass.ini on the card and read back, with the key that protects
 * its password kept in a user folder away from the card. The fixture makes one temporary folder
 * for keys and one for the card, and points XDG_DATA_HOME and HOME into the first. Tests then
 * write pass.ini by hand or through SaveCredentials, and compare what ReadCredentialsFile returns.
 * Switching the environment stands for switching users, since it decides which key is found.
 */
#include "update/credentials.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/file_write.h"
#include "support/temp_card.h"
#include "support/test_seams.h"

namespace fs = std::filesystem;

namespace {

// Sets an environment variable for the scope of the test and restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // The old value is copied before Set runs, because setenv may invalidate the pointer getenv
    // returned. A variable that was not set leaves old_ empty, so the destructor unsets it again.
    if (const char* old = getenv(name)) old_ = old;
    Set(value);
  }
  ~ScopedEnv() { Set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void Set(const std::optional<std::string>& value) {
    if (value) {
      setenv(name_, value->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; the string literals used here
  // do.
  const char* name_;
  std::optional<std::string> old_;
};

// Every test keeps its key in its own folder, never in the real user's.
class CredentialsTest : public ::testing::Test {
 protected:
  fs::path KeyHome(const std::string& user) const { return keys_.Root() / user; }
  // Set leaves the remembered old value alone, so the real XDG_DATA_HOME still comes back when the
  // fixture ends, however often the user is switched.
  void UseKeyOf(const std::string& user) { xdg_.Set((KeyHome(user) / "share").string()); }

  testing_support::TempCard keys_;  // made current first, then replaced by the card
  testing_support::TempCard card_;
  // Must stay declared after keys_, whose root it reads while being built. Members are destroyed
  // in reverse order, so the environment is restored before the folders go.
  ScopedEnv xdg_{"XDG_DATA_HOME", (keys_.Root() / "me" / "share").string()};
  ScopedEnv home_{"HOME", (keys_.Root() / "me").string()};
};

std::string Read(const testing_support::TempCard& card) { return card.Read("pass.ini"); }

template <typename Text>
Text Repeat(const Text& text, int times) {
  Text out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}
// Given a literal, the template would deduce an array type, which cannot grow with +=. These
// overloads are chosen instead and pass a string on.
std::string Repeat(const char* text, int times) { return Repeat(std::string(text), times); }
std::u16string Repeat(const char16_t* text, int times) { return Repeat(std::u16string(text), times); }

TEST_F(CredentialsTest, FilesOnTheCard) {
  struct Case {
    const char* what;
    std::string content;
    std::u16string serial;    // expected; u"S0" means unchanged
    std::u16string password;  // expected; u"P0" means unchanged
  };
  // Lines are read by position: the first may give the serial, the second the password, so swapped
  // lines give neither. A serial is cut to 9 characters ("123456789012" becomes "123456789") and a
  // clear password to 19 UTF-16 units. A protected password that cannot be opened leaves the
  // caller's value alone.
  const Case cases[] = {
      {"CR CR LF ends", "serial=12345\r\r\npass=secret\r\r\n", u"12345", u"secret"},
      {"CR LF ends", "serial=12345\r\npass=secret\r\n", u"12345", u"secret"},
      {"LF ends", "serial=12345\npass=secret\n", u"12345", u"secret"},
      {"no final line end", "serial=12345\npass=secret", u"12345", u"secret"},
      {"long serial", "serial=123456789012\r\npass=pw\r\n", u"123456789", u"pw"},
      {"UTF-8 serial", "serial=\xE6\x97\xA5\xE6\x9C\xAC\r\n", u"\u65E5\u672C", u"P0"},
      {"lines swapped", "pass=secret\r\nserial=12345\r\n", u"S0", u"P0"},
      {"serial only", "serial=12345\r\n", u"12345", u"P0"},
      {"empty serial", "serial=\r\npass=pw\r\n", u"", u"pw"},
      {"empty file", "", u"S0", u"P0"},
      {"keys are case-sensitive", "Serial=1\r\nPASS=x\r\n", u"S0", u"P0"},
      {"no serial line, password still read", "user=1\r\npass=pw\r\n", u"S0", u"pw"},
      {"long clear password", "serial=1\r\npass=abcdefghijklmnopqrstuvwxyz\r\n", u"1", u"abcdefghijklmnopqrs"},
      // 9 characters of two UTF-16 units each fill 18 of the 19; the tenth
      // would be cut in half, so it is left out.
      {"long clear password of pairs", "serial=1\r\npass=" + Repeat("\xF0\x9F\x98\x80", 12) + "\r\n", u"1",
       Repeat(u"\U0001F600", 9)},
      // A first line over the clear-text limit must not shift the second.
      {"very long first line", "serial=" + std::string(150, '7') + "\r\npass=pw\r\n", u"777777777", u"pw"},
      {"very long clear line", "serial=1\r\npass=" + std::string(200, 'x') + "\r\n", u"1", std::u16string(19, u'x')},
      {"damaged Base64", "serial=12345\r\npass_protected=!!not base64!!\r\n", u"12345", u"P0"},
      {"Base64 without padding", "serial=12345\r\npass_protected=QUJD\r\n", u"12345", u"P0"},
      {"random blob", "serial=12345\r\npass_protected=" + std::string(80, 'A') + "==\r\n", u"12345", u"P0"},
      {"empty protected line", "serial=12345\r\npass_protected=\r\n", u"12345", u"P0"},
      {"NUL ends a value", std::string("serial=12\0 34\r\npass=ab\0cd\r\n", 25), u"12", u"ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    card_.Write("pass.ini", c.content);
    // Markers that tell a value left alone from one set to empty: "serial=" must give an empty
    // string, not S0.
    std::u16string serial = u"S0";
    std::u16string password = u"P0";
    // True means the file was there, not that it held a login; even the empty file counts.
    EXPECT_TRUE(ReadCredentialsFile(&serial, &password));
    EXPECT_EQ(serial, c.serial);
    EXPECT_EQ(password, c.password);
  }

  // With no file the result is false, and both values stay as the caller set them.
  fs::remove(card_.Root() / "pass.ini");
  std::u16string serial = u"S0";
  std::u16string password = u"P0";
  EXPECT_FALSE(ReadCredentialsFile(&serial, &password));
  EXPECT_EQ(serial, u"S0");
  EXPECT_EQ(password, u"P0");
}

TEST_F(CredentialsTest, SavedLoginReadsBackAndIsNeverInClear) {
  // An older clear-text file is replaced by the protected form.
  card_.Write("pass.ini", "serial=111\r\r\npass=oldpass\r\r\n");
  // Letters outside ASCII, a space, "&" and "=" show that the password survives the round trip
  // whole.
  const std::u16string password = u"p\u00E4ss w\u00F6rd&=\u65E5";
  SaveCredentials(u"123456789", password);

  const std::string written = Read(card_);
  // rfind with position 0 can match only at the start, so this is a test for a prefix.
  EXPECT_EQ(written.rfind("serial=123456789\r\npass_protected=", 0), 0u) << written;
  EXPECT_EQ(written.substr(written.size() - 2), "\r\n");
  // The first line feed belongs to the first CR LF, so the CR CR LF ends of the older file are
  // gone.
  EXPECT_EQ(written.find('\n'), written.find("\r\n") + 1);
  EXPECT_EQ(written.find("\r\n", written.find("\r\n") + 2), written.size() - 2);  // two lines only
  EXPECT_EQ(written.find("p\xC3\xA4ss"), std::string::npos);
  EXPECT_EQ(written.find("pass="), std::string::npos);
  EXPECT_EQ(written.find("oldpass"), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(card_.Root()), {}), 1) << "a temporary file stayed";

  std::u16string readSerial;
  std::u16string readPassword;
  ASSERT_TRUE(ReadCredentialsFile(&readSerial, &readPassword));
  EXPECT_EQ(readSerial, u"123456789");
  EXPECT_EQ(readPassword, password);

  // The key stays with the user, never on the card.
  EXPECT_TRUE(fs::exists(KeyHome("me") / "share" / "jov-r"));
  for (const auto& entry : fs::recursive_directory_iterator(card_.Root())) {
    EXPECT_EQ(entry.path().filename(), "pass.ini");
  }
}

TEST_F(CredentialsTest, AnotherUsersKeyCannotReadThePassword) {
  SaveCredentials(u"42", u"topsecret");
  const std::string mine = Read(card_);
  struct Other {
    const char* what;
    std::optional<std::string> xdg;
    std::string home;
  };
  // The first user is found through XDG_DATA_HOME. The others are found through HOME, because the
  // variable is unset or holds a relative path.
  const Other others[] = {
      {"other XDG_DATA_HOME", (KeyHome("other") / "share").string(), KeyHome("me").string()},
      {"other HOME", std::nullopt, KeyHome("third").string()},
      {"relative XDG_DATA_HOME is ignored", "me/share", KeyHome("fourth").string()},
  };
  for (const Other& other : others) {
    SCOPED_TRACE(other.what);
    // Restores HOME at the end of each round; xdg_ belongs to the fixture, so UseKeyOf has to put
    // it back by hand.
    ScopedEnv home("HOME", other.home);
    xdg_.Set(other.xdg);
    SaveCredentials(u"x", u"y");  // the other user has a key of their own
    // The save above replaced pass.ini, so the first user's file is put back before reading it
    // with the other key.
    card_.Write("pass.ini", mine);
    std::u16string serial;
    std::u16string password = u"typed";
    // A password that cannot be opened does not fail the read: the serial is still taken, and what
    // was typed stays.
    ASSERT_TRUE(ReadCredentialsFile(&serial, &password));
    EXPECT_EQ(serial, u"42");
    EXPECT_EQ(password, u"typed");
    UseKeyOf("me");
  }
  // The same bytes open again under the first user's key, so it was the key and not the file that
  // stood in the way.
  std::u16string serial;
  std::u16string password;
  ASSERT_TRUE(ReadCredentialsFile(&serial, &password));
  EXPECT_EQ(password, u"topsecret");
}

TEST_F(CredentialsTest, WithoutProtectionNoPasswordLineAndFailedWriteKeepsOldFile) {
  // A key another user could read is not used, so nothing can be protected.
  SaveCredentials(u"1", u"first");
  const fs::path key = KeyHome("me") / "share" / "jov-r" / "password.key";
  ASSERT_TRUE(fs::exists(key));
  // Mode 0644 lets group and others read the key. The save still goes through, but with the serial
  // alone, and the first password does not linger.
  chmod(key.c_str(), 0644);
  SaveCredentials(u"2", u"second");
  EXPECT_EQ(Read(card_), "serial=2\r\n");

  // The new file cannot be written: the stored login stays whole.
  chmod(key.c_str(), 0600);
  SaveCredentials(u"3", u"third");
  const std::string before = Read(card_);
  // The switch outlasts this call, so it is turned off before anything else is checked; left on,
  // it would make later saves fail too.
  file_write_testing::FailFlushes(true);
  SaveCredentials(u"4", u"fourth");
  file_write_testing::FailFlushes(false);
  EXPECT_EQ(Read(card_), before);
}

}  // namespace
