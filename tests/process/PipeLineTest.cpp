/*
 * Tests ReadPipeLine over a PipeReader on real pipes: a writer thread feeds chunks with pauses
 * while the main thread reads lines. The parameterised cases pair the writes with the lines
 * expected before ReadPipeLine returns false, covering line ends, length limits, split writes and
 * an unterminated tail. A second parameterised suite feeds an fd of -1 and a directory fd and
 * expects the str_pipe_closed status. One more test checks that the reader leaves its fd open.
 */
#include "engines/ProcessStart.h"

#include "ProcessTestSupport.h"
#include "platform/Worker.h"
#include "support/TempDir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

namespace rideze {
namespace {

using test::MsSince;
using Clock = std::chrono::steady_clock;

struct LineCase {
    const char* name;
    std::vector<std::string> chunks;  // written in this order, 100 ms apart
    bool keepOpen;                    // the writer stays until the reader has given up
    std::vector<std::string> lines;   // what is read before ReadPipeLine returns false
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.name;
}

std::string Repeat(char c, int count) {
    return std::string(static_cast<size_t>(count), c);
}

std::string NumberedLines(int count) {
    std::string all;
    for (int i = 0; i < count; ++i) {
        all += "line " + std::to_string(1000 + i) + "\r\n";
    }
    return all;
}

std::vector<std::string> NumberedLineTexts(int count) {
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i) {
        texts.push_back("line " + std::to_string(1000 + i));
    }
    return texts;
}

class ReadPipeLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(ReadPipeLineTest, ReadsLinesUntilItMustStop) {
    const LineCase& c = GetParam();
    PipeFds pipe;
    ASSERT_TRUE(MakePipe(pipe));
    AutoResetEvent readerDone;
    // The 100 ms pauses make the reader meet each chunk in a separate read.
    std::thread writer([&] {
        for (size_t i = 0; i < c.chunks.size(); ++i) {
            if (i > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            const std::string& chunk = c.chunks[i];
            EXPECT_EQ(write(pipe.writeFd, chunk.data(), chunk.size()),
                      static_cast<ssize_t>(chunk.size()));
        }
        if (c.keepOpen) {
            // The reader must give up on its own; the close only rescues a hung reader.
            readerDone.WaitFor(3000);
        }
        CloseFd(pipe.writeFd);
    });

    const auto start = Clock::now();
    PipeReader reader(pipe.readFd);
    std::vector<std::string> lines;
    std::vector<QString> statusKeys;
    QByteArray line;
    // The status callback collects keys so the test can show that reaching the end of the data
    // reports nothing.
    while (ReadPipeLine(reader, line, [&](const QString& key) { statusKeys.push_back(key); })) {
        lines.push_back(line.toStdString());
        // Ten lines beyond the expected count stop a reader that would otherwise keep producing
        // lines.
        if (lines.size() > c.lines.size() + 10) {
            break;
        }
    }
    const qint64 elapsed = MsSince(start);
    // Releases a writer waiting in a keepOpen case, so join does not sit out the full 3 seconds.
    readerDone.Set();
    writer.join();
    CloseFd(pipe.readFd);

    EXPECT_EQ(lines, c.lines);
    EXPECT_TRUE(line.isEmpty());
    EXPECT_TRUE(statusKeys.empty()) << "the end of the data is not an error";
    // In keepOpen cases the writer still holds the pipe, so finishing in under 2 seconds shows the
    // refusal does not wait for the end of the stream.
    if (c.keepOpen) {
        EXPECT_LT(elapsed, 2000) << "waited for the writer to close instead of refusing";
    }
}

// A line with its end must fit in 1024 bytes: 1022 plus CR LF is read, 1023 plus CR LF is refused,
// 1023 plus LF is read, and 1024 bytes with no end are refused. An unterminated tail or a lone CR
// at the close yields no line.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadPipeLineTest,
    ::testing::Values(
        LineCase{"CrLfLines", {"one\r\ntwo\r\n"}, false, {"one", "two"}},
        LineCase{"LfLines", {"one\ntwo\n"}, false, {"one", "two"}},
        LineCase{"EmptyAndMixedLines", {"\r\n\nthree\r\nfour\n"}, false, {"", "", "three", "four"}},
        LineCase{"LongestCrLfLineIsRead",
                 {Repeat('a', 1022) + "\r\nnext\r\n"},
                 false,
                 {Repeat('a', 1022), "next"}},
        LineCase{"CrLfLineOneLongerIsRefused", {Repeat('a', 1023) + "\r\nnext\r\n"}, true, {}},
        LineCase{"LongestLfLineIsRead",
                 {Repeat('a', 1023) + "\nnext\n"},
                 false,
                 {Repeat('a', 1023), "next"}},
        LineCase{"FullBufferWithoutLineEndIsRefused", {Repeat('a', 1024)}, true, {}},
        LineCase{"LineBeforeAnOverlongOneIsRead", {"ok\r\n" + Repeat('b', 1100)}, true, {"ok"}},
        LineCase{"ManyLinesBeyondOneBuffer", {NumberedLines(300)}, false, NumberedLineTexts(300)},
        LineCase{"LineSplitAcrossWrites", {"hel", "lo\r\n"}, false, {"hello"}},
        LineCase{"CrAndLfInSeparateWrites", {"hello\r", "\nworld\r\n"}, false, {"hello", "world"}},
        LineCase{"PartialLineThenWriterCloses", {"done\r\nno end"}, false, {"done"}},
        LineCase{"CrAtTheEndThenWriterCloses", {"line\r"}, false, {}},
        LineCase{"NothingThenWriterCloses", {}, false, {}}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// The reader is destroyed in its own block, then F_GETFD shows the fd still open.
TEST(ReadPipeLineTest, ReaderLeavesTheFdOpen) {
    PipeFds pipe;
    ASSERT_TRUE(MakePipe(pipe));
    ASSERT_EQ(write(pipe.writeFd, "x\n", 2), 2);
    {
        PipeReader reader(pipe.readFd);
        QByteArray line;
        EXPECT_TRUE(ReadPipeLine(reader, line));
    }
    EXPECT_NE(fcntl(pipe.readFd, F_GETFD), -1);
    CloseFd(pipe.readFd);
    CloseFd(pipe.writeFd);
}

// Read errors other than the writer's end: an fd that is none, and one that cannot be read.
struct ErrorCase {
    const char* name;
    bool directory;  // otherwise fd -1
};
void PrintTo(const ErrorCase& c, std::ostream* os) {
    *os << c.name;
}

class ReadPipeLineErrorTest : public ::testing::TestWithParam<ErrorCase> {
protected:
    void SetUp() override {
        if (GetParam().directory) {
            // Reading a directory fd fails, which gives an error other than the writer's end.
            fd_ = open(dir_.Path().toLocal8Bit().constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ASSERT_GE(fd_, 0);
        }
    }
    void TearDown() override { CloseFd(fd_); }

    test::TempDir dir_;
    int fd_ = -1;
};

TEST_P(ReadPipeLineErrorTest, ReportsPipeClosedStatus) {
    PipeReader reader(fd_);
    std::vector<QString> statusKeys;
    QByteArray line = "stale";
    // Both fds fail at once: the stale line is cleared and str_pipe_closed is reported exactly
    // once.
    EXPECT_FALSE(
        ReadPipeLine(reader, line, [&](const QString& key) { statusKeys.push_back(key); }));
    EXPECT_TRUE(line.isEmpty());
    EXPECT_EQ(statusKeys, std::vector<QString>{QStringLiteral("str_pipe_closed")});
    // Without a status callback it still just fails.
    EXPECT_FALSE(ReadPipeLine(reader, line));
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadPipeLineErrorTest,
                         ::testing::Values(ErrorCase{"NoFd", false}, ErrorCase{"Directory", true}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
}  // namespace rideze
