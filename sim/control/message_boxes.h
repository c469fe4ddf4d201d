#pragma once
// Test and machine control of message boxes: the answers the next boxes
// get, and a record of every box shown.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct MessageBoxShown {
    std::string text;     // UTF-8
    std::string caption;  // "Error" when the program gave none, as Windows shows
    uint32_t type;        // the MB_* flags
    int answer;           // the ID* result the program got
    bool scripted;        // false: no answer was scripted, the box was cancelled
};

// The next boxes take these answers in order (IDOK, IDYES, ...); once they
// run out, boxes are cancelled (IDCANCEL) and reported on stderr. Clears
// the record.
void ScriptMessageBoxes(std::vector<int> answers);
std::vector<MessageBoxShown> MessageBoxesShown();
// Scripted answers no box has taken yet.
size_t UnansweredMessageBoxes();

}  // namespace sim
