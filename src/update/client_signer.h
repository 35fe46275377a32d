// The signer a downloaded new client must be signed by: the maker's
// Ed25519 public key in hexadecimal on Linux, the certificate's subject
// name on Windows. A build-time setting in an object of its own, so that a
// test build of the tool can trust a key made for the tests. Empty trusts
// nobody.
#pragma once

extern const char* const kClientSigner;
