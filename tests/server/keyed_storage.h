// The storage as the server and its commands open it in the tests: with
// the audit keys of the secrets file they find when none is named (made in
// the build folder for the tests), so that entries written here and by a
// command run here form one chain.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "server/auth/service_secrets.h"
#include "server/storage/storage.h"

namespace jov_test {

inline std::shared_ptr<const jov_server::ServiceSecrets> TestSecrets() {
  static const std::shared_ptr<const jov_server::ServiceSecrets> secrets = [] {
    std::string error;
    std::optional<jov_server::ServiceSecrets> read = jov_server::OpenSecrets({}, error);
    EXPECT_TRUE(read.has_value()) << error;
    return read ? std::make_shared<const jov_server::ServiceSecrets>(std::move(*read)) : nullptr;
  }();
  return secrets;
}

inline std::unique_ptr<jov_server::Storage> OpenKeyedStorage(const std::string& where, std::string& error) {
  std::unique_ptr<jov_server::Storage> storage = jov_server::OpenStorage(where, error);
  if (storage) storage->UseAuditKeys(TestSecrets());
  return storage;
}

}  // namespace jov_test
