// Message boxes answered by a script, and recorded.
#include <gtest/gtest.h>

#include "control/message_boxes.h"
#include "control/process.h"
#include "windows.h"

namespace {

// Answers message boxes from a script instead of a user and checks what is recorded of each box.
// ScriptMessageBoxes sets the answers and empties the record, so it has to come before the boxes
// it is meant for. Each box takes the next answer; when none is left, the box answers IDCANCEL and
// is recorded as not scripted.
TEST(MessageBoxes, ScriptedAnswersComeInOrderThenBoxesAreCancelled) {
    PEPROCESS process = sim::CreateProcess("boxes.exe");
    {
        sim::ProcessScope scope(process);
        sim::ScriptMessageBoxes({IDRETRY, IDYES});
        EXPECT_EQ(MessageBoxA(nullptr, "No device found.", "ASIO", MB_RETRYCANCEL | MB_ICONERROR), IDRETRY);
        EXPECT_EQ(MessageBoxW(nullptr, u"Gr\u00fc\u00dfe?", nullptr, MB_YESNO), IDYES);
        EXPECT_EQ(sim::UnansweredMessageBoxes(), 0u);
        EXPECT_EQ(MessageBoxA(nullptr, "Unexpected", "Late", MB_OK), IDCANCEL);

        const auto shown = sim::MessageBoxesShown();
        ASSERT_EQ(shown.size(), 3u);
        EXPECT_EQ(shown[0].text, "No device found.");
        EXPECT_EQ(shown[0].caption, "ASIO");
        EXPECT_EQ(shown[0].type, UINT(MB_RETRYCANCEL | MB_ICONERROR));
        EXPECT_TRUE(shown[0].scripted);
        // The wide text is recorded as UTF-8: U+00FC becomes C3 BC and U+00DF becomes C3 9F. The
        // literal is split because the e would otherwise be read as a further digit of the last
        // hex escape.
        EXPECT_EQ(shown[1].text,
                  "Gr\xC3\xBC\xC3\x9F"
                  "e?");
        EXPECT_EQ(shown[1].caption, "Error");
        EXPECT_EQ(shown[2].answer, IDCANCEL);
        EXPECT_FALSE(shown[2].scripted);

        // Even an empty script clears the record, so nothing carries over into a later test.
        sim::ScriptMessageBoxes({});
        EXPECT_TRUE(sim::MessageBoxesShown().empty());
    }
    sim::EndProcess(process);
}

TEST(MessageBoxes, ABoxRecordsTheOwnerItWasGivenTheDesktopIncluded) {
    PEPROCESS process = sim::CreateProcess("boxes.exe");
    {
        sim::ProcessScope scope(process);
        sim::ScriptMessageBoxes({IDNO, IDOK});
        const HWND desktop = GetDesktopWindow();
        EXPECT_NE(desktop, nullptr);
        EXPECT_EQ(GetDesktopWindow(), desktop);
        EXPECT_FALSE(IsWindow(desktop));  // not a window of the table: no messages reach it
        EXPECT_EQ(MessageBoxW(desktop, u"Restart?", u"Setup", MB_YESNO | MB_ICONINFORMATION), IDNO);
        EXPECT_EQ(MessageBoxW(nullptr, u"Failed.", u"Setup", MB_ICONERROR), IDOK);
        const auto shown = sim::MessageBoxesShown();
        ASSERT_EQ(shown.size(), 2u);
        EXPECT_EQ(shown[0].owner, desktop);
        EXPECT_EQ(shown[1].owner, nullptr);
        sim::ScriptMessageBoxes({});
    }
    sim::EndProcess(process);
}

}  // namespace
