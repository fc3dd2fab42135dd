// The service code page (the "ANSI code page" of peers): texts inside the
// process are UTF-8; texts that cross to a peer in the code page are converted
// here, one function per direction. Backed by iconv.
#pragma once

#include <string>
#include <string_view>

namespace parla::platform {

// The process-wide code page; "GBK" unless set. Returns false (and keeps the
// previous one) when iconv does not know the name.
bool setCodePage(const std::string& name);
std::string codePage();

// UTF-8 -> code page. Characters the code page lacks, and invalid UTF-8
// sequences, become "?".
std::string utf8ToCodePage(std::string_view utf8);

// Code page -> UTF-8. Byte sequences invalid in the code page become U+FFFD.
std::string codePageToUtf8(std::string_view bytes);

// UTF-8 <-> UTF-16 (the device names of the media library). Invalid input
// sequences become U+FFFD.
std::u16string utf8ToUtf16(std::string_view utf8);
std::string utf16ToUtf8(std::u16string_view utf16);

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool isValidUtf8(std::string_view bytes);
// The bytes with every invalid UTF-8 sequence replaced by U+FFFD.
std::string sanitizeUtf8(std::string_view bytes);

}  // namespace parla::platform
