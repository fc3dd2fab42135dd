// Feeds arbitrary bytes to the readers of the consume service's answers and of the gift shop
// page's items, and through the gift dialog as an answer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "room/chat/Consume.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)parla::room::chat::Json2ConsumeResponsePara(text);
    parla::room::chat::ConsumeContext ctx;
    ctx.post = [&text](const std::string&, const std::string&) {
        parla::room::chat::PostResult r;
        r.answer = text;
        return r;
    };
    parla::room::chat::GiftDialogLogic gift(ctx);
    if (gift.chooseGift(text)) {
        gift.send();
    }
    if (gift.chooseGift("{\"GIFTID\":1,\"NAME\":\"\",\"PRICE\":1,\"LEVEL\":0}")) {
        gift.send();
    }
    parla::room::chat::HornDialogLogic horn(ctx);
    horn.publish("x", true, text);
    return 0;
}
