// The stored password's Base64: any bytes encode and decode back, in both line forms; any
// stored text decodes to the same bytes every time, and those bytes encode to a text that
// decodes to them again.
#include "FuzzSupport.h"
#include "core/Settings.h"

using namespace rideze;
using namespace rideze::fuzz;

namespace {

bool InAlphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}

void CheckEncoded(const QByteArray& plain, const QByteArray& encoded, bool lineBreaks) {
    qsizetype lineChars = 0;
    for (qsizetype i = 0; i < encoded.size(); ++i) {
        const char c = encoded[i];
        if (c == '\r') {
            // Only with line breaks, only as "\r\n", only after a full line of 76 characters.
            FUZZ_CHECK(lineBreaks && i + 1 < encoded.size() && encoded[i + 1] == '\n' &&
                       lineChars == 76);
            lineChars = 0;
            ++i;
            continue;
        }
        FUZZ_CHECK(InAlphabet(c));
        ++lineChars;
        FUZZ_CHECK(lineChars <= (lineBreaks ? 76 : encoded.size()));
    }
    FUZZ_CHECK(DecodeStoredPassword(encoded) == plain);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes = Bytes(data, size);

    CheckEncoded(bytes, EncodeStoredPassword(bytes), false);
    CheckEncoded(bytes, EncodeStoredPassword(bytes, true), true);

    const QByteArray decoded = DecodeStoredPassword(bytes);
    FUZZ_CHECK(DecodeStoredPassword(bytes) == decoded);
    // At most three bytes for every four characters.
    FUZZ_CHECK(decoded.size() <= (bytes.size() + 3) / 4 * 3);
    CheckEncoded(decoded, EncodeStoredPassword(decoded), false);
    return 0;
}
