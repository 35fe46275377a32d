// Authenticode: WinVerifyTrust checks the file's signature and certificate
// chain; the signer's subject name must then be the one the build names,
// since any publisher can buy a certificate that Windows trusts.

#include <winsock2.h>
#include <windows.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <string>

#include "platform/signature_check.h"
#include "platform/win32_text.h"

namespace platform {

namespace {

// Reads the name from the state WinVerifyTrust left behind, so it must run before that state is
// closed. Empty when no name can be had.
std::wstring SignerName(HANDLE state) {
  CRYPT_PROVIDER_DATA* data = WTHelperProvDataFromStateData(state);
  if (data == nullptr) return {};
  CRYPT_PROVIDER_SGNR* signer = WTHelperGetProvSignerFromChain(data, 0, FALSE, 0);
  if (signer == nullptr || signer->csCertChain == 0 || signer->pasCertChain == nullptr) return {};
  // The first certificate in the chain is the signer's own; the issuers follow it.
  const CERT_CONTEXT* certificate = signer->pasCertChain[0].pCert;
  if (certificate == nullptr) return {};
  // The size counts the closing NUL, so 1 means an empty name.
  const DWORD size = CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
  if (size <= 1) return {};
  std::wstring name(size, L'\0');
  CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name.data(), size);
  // Drops the NUL, which would otherwise make the comparison with the expected name fail.
  name.resize(size - 1);
  return name;
}

}  // namespace

bool VerifyFileSignature(const std::string& path, std::string_view expectedSigner) {
  // SignerName returns an empty string on failure, which an empty expected signer would match.
  if (expectedSigner.empty() || path.empty()) return false;
  const std::wstring file = WideOfUtf8(path);

  WINTRUST_FILE_INFO fileInfo{};
  fileInfo.cbStruct = sizeof fileInfo;
  fileInfo.pcwszFilePath = file.c_str();

  WINTRUST_DATA trust{};
  trust.cbStruct = sizeof trust;
  trust.dwUIChoice = WTD_UI_NONE;
  trust.fdwRevocationChecks = WTD_REVOKE_NONE;
  trust.dwUnionChoice = WTD_CHOICE_FILE;
  trust.pFile = &fileInfo;
  trust.dwStateAction = WTD_STATEACTION_VERIFY;

  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &trust);
  // The name is read only once the signature has verified; an untrusted file may carry any name.
  const bool matches = status == ERROR_SUCCESS && SignerName(trust.hWVTStateData) == WideOfUtf8(expectedSigner);

  // The verify call keeps its state allocated until this second call closes it, so it runs
  // whatever the result was.
  trust.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &trust);
  return matches;
}

}  // namespace platform
