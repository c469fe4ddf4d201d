// The main window's card list without a machine: card records as the
// core-interface library gives them (no control device, so no settings
// record to read), reported through the panel's callback on its GUI
// thread: which cards it takes, which it publishes, in which order, and
// what events 2, 7 and 8 do.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "frm_Main.h"
#include "sim/vcl/vcl_fixture.h"

namespace {

// Feeds made-up card records into the main window's static callback and then looks at its two
// lists. Card builds a record, Report sends it with an event number, and Known and Published ask
// whether lstCards or lstActiveCards has an instance for it. SetUp creates both lists and enters
// the test's thread as the GUI thread by hand, which must come before the first Report.
class CardList : public vcltest::UserProcess {
protected:
    void SetUp() override {
        UserProcess::SetUp();
        main_ = new TfrmMain(nullptr);
        main_->VclThreadId = GetCurrentThreadId();
        main_->SupportedProducts = {DeviceTypeCode(0x4B34), DeviceTypeCode(0x4B35)};
        main_->lstCards = new TList();
        main_->lstActiveCards = new TList();
    }
    void TearDown() override {
        main_->Free();
        UserProcess::TearDown();
    }
    TCardIfc* Card(const std::string& name, uint32_t state, uint32_t pid = 0) {
        TCardIfc& card = cards_.emplace_back();
        std::memset(&card, 0, sizeof card);
        card.CardId = int32_t(cards_.size() - 1);
        // The name is stored with its length in byte 0 and its characters from byte 1, so "B"
        // becomes 1, 'B'. It must fit the array, since nothing here cuts it.
        card.Name[0] = uint8_t(name.size());
        std::memcpy(card.Name + 1, name.data(), name.size());
        card.ProductInfo.PID = pid;
        card.InitInfo.State = state;
        return &card;
    }
    void Report(TCardIfc* card, uint32_t event) { TfrmTbMain::QcifCallback(main_, card, event, QCIF_CARD_INFO{}); }
    bool Known(const TCardIfc* card) const { return FindCardInst(card, *main_->lstCards) != nullptr; }
    bool Published(const TCardIfc* card) const { return FindCardInst(card, *main_->lstActiveCards) != nullptr; }
    std::vector<std::string> ActiveNames() const {
        std::vector<std::string> names;
        for (int i = 0; i < main_->lstActiveCards->Count(); ++i)
            names.push_back(CardName(static_cast<TCardInst*>(main_->lstActiveCards->Items(i))->CardIfc()));
        return names;
    }

    TfrmMain* main_ = nullptr;
    std::deque<TCardIfc> cards_;  // the library's records stay where they are
};

TEST_F(CardList, ActiveCardsAreOrderedByTheirNamesCaseSensitively) {
    // Capitals have lower codes than small letters, so A (65) and B (66) come before a (97).
    // Reporting them as B, a, A rules out both arrival order and an order that ignores case.
    for (const char* name : {"B", "a", "A"}) Report(Card(name, qcif_cis_Active, DeviceTypeCode(0x4B34)), 1);
    EXPECT_EQ(ActiveNames(), (std::vector<std::string>{"A", "B", "a"}));
    EXPECT_EQ(main_->lstCards->Count(), 3);
}

TEST_F(CardList, TheCardsThePanelTakesAndPublishes) {
    struct Row {
        const char* label;
        const char* name;
        uint32_t pid;
        uint32_t state;
        std::vector<uint32_t> events;
        bool known;
        bool published;
    };
    const uint32_t listed = DeviceTypeCode(0x4B35);
    const Row rows[] = {
        {"a listed device type", "Other", listed, qcif_cis_Active, {1}, true, true},
        {"an unlisted type named Nixora K4", "My Nixora K4 card", 0x31323334, qcif_cis_Active, {1}, true, true},
        {"neither", "Other", 0x31323334, qcif_cis_Active, {1, 7}, false, false},
        {"needing firmware: known, not published", "Nixora K4", listed, qcif_cis_ActiveForUpdate, {1, 7}, true, false},
        {"failed: known, not published", "Nixora K4", listed, qcif_cis_Failed, {1}, true, false},
        {"first seen in event 7", "Nixora K4", listed, qcif_cis_Active, {7}, true, true},
        {"made unavailable", "Nixora K4", listed, qcif_cis_Active, {1, 8}, true, false},
        {"available again", "Nixora K4", listed, qcif_cis_Active, {1, 8, 7}, true, true},
        {"removed", "Nixora K4", listed, qcif_cis_Active, {1, 2}, false, false},
        {"a rate or clock-mode event", "Nixora K4", listed, qcif_cis_Active, {1, 3, 4}, true, true},
    };
    // The rows share one window, and cards from earlier rows stay in its lists; a fresh record for
    // each row keeps the lookups apart.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        TCardIfc* card = Card(row.name, row.state, row.pid);
        // Events act in the order given: 1, 8 ends unpublished, and a 7 after that publishes the
        // card again.
        for (uint32_t event : row.events) Report(card, event);
        EXPECT_EQ(Known(card), row.known);
        EXPECT_EQ(Published(card), row.published);
        // A card that was refused or removed has no instance, so the flag is compared just where
        // one exists.
        if (TCardInst* inst = FindCardInst(card, *main_->lstCards)) {
            EXPECT_EQ(inst->bPublished, row.published);
        }
    }
}

TEST_F(CardList, TheNextActiveCardIsOneRunningOrRunningForAnUpdate) {
    TCardIfc* failed = Card("A", qcif_cis_Failed);
    TCardIfc* update = Card("B", qcif_cis_ActiveForUpdate);
    TCardIfc* running = Card("C", qcif_cis_Active);
    TList list;
    TCardInst a(failed), b(update), c(running);
    for (TCardInst* inst : {&a, &b, &c}) list.Add(inst);
    // Null starts the search at the front. The failed card is passed over, so it yields b, then c,
    // and after c null without starting again.
    EXPECT_EQ(NextActiveCard(list, nullptr), &b);
    EXPECT_EQ(NextActiveCard(list, &b), &c);
    EXPECT_EQ(NextActiveCard(list, &c), nullptr);
    // It wraps the same record as c but is not in the list, so these lookups go by instance and
    // not by card.
    TCardInst stranger(running);
    EXPECT_EQ(NextActiveCard(list, &stranger), nullptr);
    EXPECT_EQ(OwnCardInst(&c, list), &c);
    EXPECT_EQ(OwnCardInst(&stranger, list), nullptr);
}

}  // namespace
