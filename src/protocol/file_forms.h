// The smaller forms of a file a download may come in. The tool says what
// it takes in header fields of its file request, which an older server
// ignores; the server names the form it sent in a field of its reply,
// which an older tool ignores (an older server sends none: the whole
// file). The reply is "BF" and the form's bytes, as for a whole file.
//
//   X-Jov-Accept: zstd, patch        the tool decodes both
//   X-Jov-Base-MD5: <32 hex digits>  the MD5 of the file the card holds at
//                                    the entry's path (only when it holds one)
//   X-Jov-Form: whole | zstd | patch the server's reply
//
// zstd: one zstd frame of the file, its window at most 2^21 bytes. patch:
// one zstd frame that rebuilds the file with the card's file as its prefix
// (`zstd --patch-from`). Both frames carry the file's size. Whatever the
// form, the tool checks the rebuilt file's size and digests as a whole
// file's before it takes its name.
#pragma once

#include <cstdint>
#include <string_view>

inline constexpr std::string_view kAcceptFormsField = "X-Jov-Accept";
inline constexpr std::string_view kBaseDigestField = "X-Jov-Base-MD5";
inline constexpr std::string_view kFormField = "X-Jov-Form";
inline constexpr std::string_view kAcceptedForms = "zstd, patch";

inline constexpr std::string_view kFormWhole = "whole";
inline constexpr std::string_view kFormZstd = "zstd";
inline constexpr std::string_view kFormPatch = "patch";

// The compressed form's window: the tool decodes it as it arrives, with a
// buffer of this size per download under way.
inline constexpr int kCompressedWindowLog = 21;

// The largest base and target a patch is made for. The patch's window
// covers both (a window log of 28 at most); the server maps both while
// it makes the patch, and the tool maps both while it rebuilds the file.
inline constexpr std::uint64_t kMaxPatchedFileBytes = std::uint64_t{128} << 20;
