// The buffered file stream: reads and seeks inside and across its slices.
#include <gtest/gtest.h>

#include <functional>
#include <numeric>

#include "bufstream.h"
#include "qfw_fixture.h"

namespace {

// Reads a 100-byte file in which each byte equals its own offset, so a byte read tells where in
// the file it came from. SetUp writes that file on the test's own drive, the tests shrink the
// buffer to force refills, and ReadSome turns a short read into a short vector. Position is
// checked along with the data, as the two must move together.
class BufFileStream : public qfwtest::CDriveProcess {
protected:
    void SetUp() override {
        CDriveProcess::SetUp();
        qfwtest::Bytes bytes(100);
        std::iota(bytes.begin(), bytes.end(), uint8_t(0));
        path_ = WriteSystemFile("data.bin", bytes);
    }
    std::u16string path_;
};

std::vector<uint8_t> ReadSome(TBufFileStream& stream, int64_t count) {
    // The fill 0xEE lies above the file's values 0 to 99, so a byte that Read counts but does not
    // write shows up in the comparison.
    std::vector<uint8_t> out(size_t(count), 0xEE);
    out.resize(size_t(stream.Read(out.data(), count)));
    return out;
}

TEST_F(BufFileStream, ReadsAcrossSlicesAndStopsAtTheEnd) {
    TBufFileStream stream(path_, fmOpenRead | fmShareDenyWrite);
    EXPECT_EQ(stream.GetBufferSize(), 64 * 1024);
    stream.SetBufferSize(7);  // slices that do not divide the reads
    EXPECT_EQ(stream.FileSize(), 100);
    std::vector<uint8_t> all;
    for (;;) {
        // The first read takes offsets 0 to 8 and crosses the slice edge at 7. Eleven reads give
        // 99 bytes, the twelfth gives one, and the thirteenth is empty and ends the loop.
        auto part = ReadSome(stream, 9);
        if (part.empty()) break;
        all.insert(all.end(), part.begin(), part.end());
        EXPECT_EQ(stream.Position(), int64_t(all.size()));
    }
    ASSERT_EQ(all.size(), 100u);
    for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i);
    EXPECT_TRUE(ReadSome(stream, 5).empty());
}

TEST_F(BufFileStream, SeeksFromEachOriginInsideAndOutsideTheSlice) {
    TBufFileStream stream(path_, fmOpenRead);
    stream.SetBufferSize(16);
    ReadSome(stream, 10);  // the slice holds 0..15
    struct Case {
        int64_t pos;
        uint16_t origin;
        int64_t target;
    } cases[] = {
        {3, soFromBeginning, 3},                             // inside the slice
        {-2, soFromCurrent, 2},                              // 4 after the read below, back two
        {-1, soFromEnd, 99},     {40, soFromBeginning, 40},  // outside: the file is read again there
        {0, soFromCurrent, 41},  {-200, soFromCurrent, -1},  // before the start: refused, the position stays
    };
    // The cases share one stream and each ends with a one-byte read, so their order matters:
    // seeking to 3 and reading leaves 4, from where -2 gives 2. After the read at 41 the position
    // is 42, and the refused seek leaves it there.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const int64_t before = stream.Position();
        EXPECT_EQ(stream.Seek(c.pos, c.origin), c.target);
        const int64_t at = c.target < 0 ? before : c.target;
        EXPECT_EQ(stream.Position(), at);
        const auto next = ReadSome(stream, 1);
        ASSERT_EQ(next.size(), at < 100 ? 1u : 0u);
        if (!next.empty()) {
            EXPECT_EQ(next[0], at);
        }
    }
    try {
        stream.Seek(0, 3);
        ADD_FAILURE() << "no exception";
    } catch (const EInvalidOperation& error) {
        EXPECT_STREQ(error.what(), "TBufFileStream.Seek: Invalid Seek Origin.");
    }
}

TEST_F(BufFileStream, WritingFlushingAndAnEmptyBufferAreRefused) {
    TBufFileStream stream(path_, fmOpenRead);
    struct Case {
        std::function<void()> call;
        const char* text;
    } cases[] = {
        {[&] { stream.Write("x", 1); }, "TBufFileStream.Write: Not implemented."},
        {[&] { stream.Flush(); }, "TBufFileStream.Flush: Not implemented."},
        {[&] { stream.SetBufferSize(0); }, "TBufFileStream.SetBufferSize: Invalid Buffer Size."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            c.call();
            ADD_FAILURE() << "no exception";
        } catch (const EInvalidOperation& error) {
            EXPECT_STREQ(error.what(), c.text);
        }
    }
    // The refused calls must leave position and buffer usable: reading still starts at offset 0.
    EXPECT_EQ(ReadSome(stream, 3), (std::vector<uint8_t>{0, 1, 2}));
    EXPECT_THROW(TBufFileStream(u"C:\\Windows\\System32\\none.bin", fmOpenRead), EFOpenError);
}

}  // namespace
