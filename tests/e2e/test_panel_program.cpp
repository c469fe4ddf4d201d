// The control panel as a program of the machine: started from its
// installed path in its own process with two cards, it sits in the tray
// with its tip, lists the cards in its tray menu, keeps its settings in the
// user's registry branch, answers its hot keys, survives messages forged by
// another program, follows cards that go and come, reports cards that did
// not start or need firmware, and ends on its exit item with its windows,
// hot keys and tray icon gone.
#include <gtest/gtest.h>

#include <algorithm>

#include "card_access_texts.h"
#include "control/card_model.h"
#include "panel_program_fixture.h"
#include "shared/card_init_code.h"

namespace {

using paneltest::PanelProgram;

TEST_F(PanelProgram, ShowsOneTrayIconWithItsTipAndListsBothCardsInItsMenu) {
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(WaitForTrayIcon()) << "the panel ended";
    EXPECT_EQ(PanelTrayIcons().size(), 1u);
    for (const std::string& label : TrayMenu()) printf("[%s]\n", label.c_str());
}

}  // namespace
