#pragma once
// Test and machine control of message boxes: the answers the next boxes
// get, a record of every box shown, and (when boxes are held) the boxes
// open on the desktop that the person answers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "windows.h"

namespace sim {

struct MessageBoxShown {
    std::string text;       // UTF-8
    std::string caption;    // "Error" when the program gave none, as Windows shows
    uint32_t type;          // the MB_* flags
    int answer;             // the ID* result the program got (0 while the box is open)
    bool scripted;          // false: no answer was scripted (cancelled, or answered by the person)
    HWND window = nullptr;  // the box's desktop window while it is open
    HWND owner = nullptr;   // the owner the program gave (GetDesktopWindow() for the desktop)
};

// The next boxes take these answers in order (IDOK, IDYES, ...); once they
// run out, boxes are cancelled (IDCANCEL) and reported on stderr, unless
// boxes are held. Clears the record.
void ScriptMessageBoxes(std::vector<int> answers);
std::vector<MessageBoxShown> MessageBoxesShown();
// Scripted answers no box has taken yet.
size_t UnansweredMessageBoxes();

// Held: a box without a scripted answer stays open (its thread serving its
// messages) until the person answers it. Off by default.
void HoldMessageBoxes(bool hold);
std::vector<MessageBoxShown> OpenMessageBoxes();
// Answers the oldest open box; false when none is open.
bool AnswerMessageBox(int answer);

}  // namespace sim
