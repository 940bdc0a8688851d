// The record of the last attempt as a file hands it back: whatever the bytes, the steps read
// are few, each key is one the allowlist takes, each detail one line, and the steps written
// again read back as the same steps.
#include "FuzzSupport.h"
#include "core/AttemptRecord.h"
#include "core/Log.h"

using namespace rideze;
using namespace rideze::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::optional<QList<AttemptStep>> steps = AttemptRecord::Parse(Bytes(data, size));
    if (!steps) {
        return 0;
    }
    FUZZ_CHECK(steps->size() <= kMaxAttemptSteps);
    for (const AttemptStep& step : *steps) {
        FUZZ_CHECK(step.key.isEmpty() || IsAttemptKey(step.key));
        FUZZ_CHECK(step.detail.size() <= kMaxAttemptDetailChars);
        FUZZ_CHECK(EscapeControls(step.detail) == step.detail);
        FUZZ_CHECK(step.msecs >= 0);
    }
    FUZZ_CHECK(AttemptRecord::Parse(AttemptRecord::Serialize(*steps)) == steps);
    return 0;
}
