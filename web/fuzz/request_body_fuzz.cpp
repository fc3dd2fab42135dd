// Posted service bodies: "p=" + JSON, raw or percent-encoded.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "web/src/RequestBody.h"

// Feeds arbitrary bytes to the body parser in both of its modes and, where a body parses, reads
// numbers, texts and a nested object from it. The results are discarded, so a run fails only by
// crashing or by a sanitizer's report.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    for (bool bare : {false, true}) {
        parla::web::ParsedBody parsed = parla::web::parseRequestBody(body, bare);
        // A refused body is an ordinary outcome; its object is not read, and the other mode still
        // gets its turn.
        if (!parsed.ok()) {
            continue;
        }
        for (const char* key : {"GID", "ROOMID", "TOGID", "TYPE", "CONSUMETYPE"}) {
            (void)parla::web::readInt32(parsed.object, key);
        }
        (void)parla::web::readText(parsed.object, "TOKEN", 128);
        if (const auto* obj = parla::web::readObject(parsed.object, "OBJ")) {
            (void)parla::web::readInt32(*obj, "ID");
            (void)parla::web::readInt32(*obj, "SUM");
            (void)parla::web::readText(*obj, "MSG", 1024);
        }
    }
    (void)parla::web::percentDecode(body);
    return 0;
}
