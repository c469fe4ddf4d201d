// Hot keys: their stored form, their registration with Windows under a
// global atom, and the distributor through which keys share a combination
// and receive its WM_HOTKEY.
#include <gtest/gtest.h>

#include <memory>

#include "cfghdl.h"
#include "fr_hotkey.h"
#include "hotkey_fixture.h"
#include "syshotkey.h"

namespace {

using hotkeytest::AtomText;
using hotkeytest::HotKeyMessage;
using hotkeytest::OtherProgram;
using hotkeytest::Press;
using hotkeytest::Pump;
using hotkeytest::Received;

// Without the root, unlike a path for the sim registry calls, because the configuration object
// takes HKEY_CURRENT_USER as a separate argument.
constexpr char kBranch[] = "software\\quobix\\Nixora K4";

class StoredForm : public vcltest::UserProcess {
protected:
    // Opens the configuration and moves it to HotKeys and then to Status, where a test writes a
    // key's entries and reads them back. Each call gives a new object, but what is stored lasts
    // across the calls within a test.
    std::unique_ptr<TRegistryConfig> Store() {
        auto cfg = std::make_unique<TRegistryConfig>(HKEY_CURRENT_USER, kBranch, "General", &owner_);
        cfg->ChangePath("HotKeys", &owner_);
        cfg->PushPath(&owner_);
        cfg->ChangePath("Status", &owner_);
        return cfg;
    }
    // Passed to each call that moves the path, so they all come from one and the same object; it
    // has to outlive the configurations made by Store.
    TObject owner_;
};

// Each text is trimmed and compared without regard to case, and its bit is added to the sum. The
// bits are not combined by OR: MOD_ALT is 1, so storing it twice gives 2, which is MOD_CONTROL.
// Empty slots count as nothing, wherever they stand.
TEST_F(StoredForm, ModifierTextsAreReadInAnyCaseAndAddedUp) {
    struct Case {
        const char* label;
        int32_t key;
        const char* mods[4];
        uint32_t modifiers;
    } cases[] = {
        {"upper case", 'S', {"MOD_CTRL", "MOD_SHIFT", "", ""}, MOD_CONTROL | MOD_SHIFT},
        {"lower case and blanks", 'S', {"mod_ctrl", "  Mod_Shift ", "", ""}, MOD_CONTROL | MOD_SHIFT},
        {"every modifier, any slot", 'K', {"", "MOD_WIN", "mod_alt", "MOD_SHIFT"}, MOD_WIN | MOD_ALT | MOD_SHIFT},
        {"the same one twice adds twice", 'A', {"MOD_ALT", "MOD_ALT", "", ""}, MOD_CONTROL},
        {"none", 0, {"", "", "", ""}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto cfg = Store();
        cfg->WriteInteger("KEY", c.key);
        // Slots 0 to 3 become MOD_01 to MOD_04. All four are written in each case, empty ones too,
        // so no modifier of the case before remains.
        for (int i = 0; i < 4; ++i) cfg->WriteString("MOD_0" + std::to_string(i + 1), c.mods[i]);
        THotKey key;
        key.ReadIt(*cfg);
        EXPECT_EQ(key.vKey, uint32_t(c.key));
        EXPECT_EQ(key.vMod, c.modifiers);
    }
    // Nothing stored: no key.
    auto cfg = Store();
    // Moves to a place where no key is stored.
    cfg->ChangePath("Settings", &owner_);
    THotKey key;
    // The key starts with values of its own, so the zeros below prove that a read clears them when
    // it finds nothing.
    key.vKey = 'X';
    key.vMod = MOD_ALT;
    key.ReadIt(*cfg);
    EXPECT_EQ(key.vKey, 0u);
    EXPECT_EQ(key.vMod, 0u);
}

// The text must be a full modifier name: "Ctrl" is refused just like an invented one. The message
// carries the trimmed text in upper case, so " MOD_HYPER" is reported as "MOD_HYPER".
TEST_F(StoredForm, AnUnknownModifierRaisesWithItsTextInUpperCase) {
    for (const char* stored : {"mod_hyper", " MOD_HYPER", "Ctrl"}) {
        SCOPED_TRACE(stored);
        auto cfg = Store();
        cfg->WriteInteger("KEY", 'S');
        // A valid modifier in an earlier slot does not keep the later one from raising.
        cfg->WriteString("MOD_01", "MOD_CTRL");
        cfg->WriteString("MOD_03", stored);
        THotKey key;
        try {
            key.ReadIt(*cfg);
            // Reached only if nothing was raised; without it the test would pass on a silent read.
            ADD_FAILURE() << "read " << key.vMod;
        } catch (const EHotKey& error) {
            EXPECT_EQ(error.Message, "ReadHotkey: Unknown Modifier \"" + UpperCase(Trim(stored)) + "\"");
        }
    }
}

// The texts follow a fixed order, Alt, Ctrl, Shift, Win, and fill the slots without gaps. For
// MOD_WIN alone, MOD_01 becomes "MOD_WIN" and the other three entries are removed.
TEST_F(StoredForm, WritingNumbersTheSetModifiersFromOneAndDeletesTheRest) {
    struct Case {
        uint32_t modifiers;
        std::vector<const char*> texts;  // MOD_01, MOD_02, ...
    } cases[] = {
        {MOD_CONTROL | MOD_SHIFT, {"MOD_CTRL", "MOD_SHIFT"}},
        {MOD_WIN | MOD_SHIFT | MOD_CONTROL | MOD_ALT, {"MOD_ALT", "MOD_CTRL", "MOD_SHIFT", "MOD_WIN"}},
        {MOD_WIN, {"MOD_WIN"}},
        {0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.modifiers);
        auto cfg = Store();
        // Fills all four slots beforehand. A leftover "MOD_ALT" would add 1 to the modifiers at
        // the next read, so the write has to delete what it does not use.
        for (int i = 1; i <= 4; ++i) cfg->WriteString("MOD_0" + std::to_string(i), "MOD_ALT");
        THotKey key;
        key.vKey = VK_F1 + 1;
        key.vMod = c.modifiers;
        key.WriteIt(*cfg);
        EXPECT_EQ(cfg->ReadInteger("KEY", -1), VK_F1 + 1);
        for (size_t i = 0; i < 4; ++i) {
            const String entry = "MOD_0" + std::to_string(i + 1);
            if (i < c.texts.size())
                EXPECT_EQ(cfg->ReadString(entry, ""), c.texts[i]);
            else
                EXPECT_FALSE(cfg->EntryExists(entry)) << entry;
        }
        // A new key reads the entries back, which shows that the two directions agree.
        THotKey back;
        back.ReadIt(*cfg);
        EXPECT_EQ(back.vMod, c.modifiers & (MOD_ALT | MOD_CONTROL | MOD_SHIFT | MOD_WIN));
    }
}

// --- registration -----------------------------------------------------------

class Registration : public hotkeytest::Desktop {};

TEST_F(Registration, APlainKeyRegistersForItsWindowUnderTheAtomOfItsDescriptor) {
    {
        // The key lives in an inner block, so its destructor has run before the last two checks.
        THotKey key("Status", main_, 0, "Status");
        key.vKey = 'S';
        key.vMod = MOD_CONTROL | MOD_SHIFT;
        key.RegisterIt();
        ASSERT_NE(key.SysID, 0u);
        // Global atoms made from strings lie from 0xC000 up, so the identifier is an atom and not
        // a plain number.
        EXPECT_GE(key.SysID, 0xC000u);
        EXPECT_EQ(AtomText(key.SysID), u"Status");
        EXPECT_TRUE(Press('S', MOD_CONTROL | MOD_SHIFT));
        // The message's lParam has the modifiers in its low word and the key in its high word:
        // Ctrl and Shift are 2 + 4 and 'S' is 0x53, which gives 0x00530006.
        EXPECT_EQ(Received(),
                  (std::vector<HotKeyMessage>{{main_, key.SysID, MAKELPARAM(MOD_CONTROL | MOD_SHIFT, 'S')}}));
        // Registering again first gives up the registration it holds.
        key.vKey = 'T';
        // Called while the key still holds Ctrl+Shift+S, which must be free afterwards.
        key.RegisterIt();
        EXPECT_FALSE(Press('S', MOD_CONTROL | MOD_SHIFT));
        EXPECT_TRUE(Press('T', MOD_CONTROL | MOD_SHIFT));
    }
    // Freed: unregistered, and the atom released.
    EXPECT_FALSE(Press('T', MOD_CONTROL | MOD_SHIFT));
    EXPECT_EQ(GlobalFindAtomW(u"Status"), 0);
}

// A missing window or descriptor raises EHotKey. A key of 0 stands for no hot key and returns
// quietly, and the identifier stays 0 in all three cases.
TEST_F(Registration, APlainKeyNeedsAWindowAndADescriptorButNoKey) {
    struct Case {
        const char* label;
        bool window;
        const char* descriptor;
        uint32_t vk;
        bool raises;
    } cases[] = {
        {"no window", false, "Status", 'S', true},
        {"no descriptor", true, "", 'S', true},
        {"no key: nothing to register", true, "Status", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        THotKey key(c.descriptor, c.window ? main_ : nullptr, 0, "Status");
        key.vKey = c.vk;
        try {
            key.RegisterIt();
            // Fails the case if the call returned although an exception was due.
            EXPECT_FALSE(c.raises);
        } catch (const EHotKey& error) {
            EXPECT_TRUE(c.raises);
            EXPECT_EQ(error.Message, "THotKey.RegisterIt: Invalid Parameter.");
        }
        EXPECT_EQ(key.SysID, 0u);
    }
}

TEST_F(Registration, ACombinationTakenByAnotherProgramRaisesWithTheDescriptorBetweenLineBreaks) {
    // Holds Alt+K for another process and has to live until the end of the test, since the
    // combination must still be taken when the key registers.
    OtherProgram other({{MOD_ALT, 'K'}});
    THotKey key("Status", main_, 0, "Status");
    key.vKey = 'K';
    key.vMod = MOD_ALT;
    try {
        key.RegisterIt();
        ADD_FAILURE() << "registered " << key.SysID;
    } catch (const EHotKey& error) {
        EXPECT_EQ(error.Message,
                  "Could not register system hotkey for \r\nStatus\r\nAlready registerred by another application?");
    }
    EXPECT_EQ(key.SysID, 0u);
    EXPECT_EQ(GlobalFindAtomW(u"Status"), 0);  // the atom went with the failure
}

TEST_F(Registration, TestingACombinationAbortsSilentlyWhenItCannotBeRegistered) {
    OtherProgram other({{MOD_ALT, 'K'}});
    THotKey key("Status", main_, 0, "Status");
    EXPECT_THROW(key.TestIt('K', MOD_ALT), EAbort);
    // RegisterIt accepts a key of 0 as nothing to do, but a test of it has to fail, because there
    // is nothing that could be registered.
    EXPECT_THROW(key.TestIt(0, MOD_ALT), EAbort);
    THotKey without_window("Status", nullptr, 0, "Status");
    // Even the lacking window ends in EAbort here, where RegisterIt raises EHotKey with a message.
    EXPECT_THROW(without_window.TestIt('L', MOD_ALT), EAbort);
    // A free one passes and is free again afterwards.
    key.TestIt('L', MOD_ALT);
    EXPECT_FALSE(Press('L', MOD_ALT));
    // The trial registration needs an atom for a moment; it must be released along with the
    // combination.
    EXPECT_EQ(GlobalFindAtomW(u"Status"), 0);
}

// --- the distributor ----------------------------------------------------------

class Distributor : public hotkeytest::Desktop {
protected:
    // Makes a key without registering it. The test holds it in a unique_ptr, so it can free the
    // key at a chosen moment and watch what the distributor does.
    std::unique_ptr<TSharedHotkey> Key(HWND window, uint32_t vk, uint32_t modifiers,
                                       const char* descriptor = "Status") {
        auto key = std::make_unique<TSharedHotkey>(descriptor, window, 0, descriptor);
        key->vKey = vk;
        key->vMod = modifiers;
        return key;
    }
};

TEST_F(Distributor, KeysOfOneCombinationShareARegistrationUntilTheLastLeaves) {
    // The lParam that both windows should receive, built the same way as for a registration of
    // Windows itself.
    const LPARAM pressed = MAKELPARAM(MOD_CONTROL | MOD_SHIFT, 'S');
    auto status = Key(main_, 'S', MOD_CONTROL | MOD_SHIFT, "Status");
    auto matrix = Key(other_window_, 'S', MOD_CONTROL | MOD_SHIFT, "Gorun Zelvan Routing");
    status->RegisterIt();
    matrix->RegisterIt();
    matrix->RegisterIt();  // once subscribed, a key is not added again
    // Counts registrations and not keys: two keys of one combination make one entry, and its
    // IntData holds the two subscribers.
    ASSERT_EQ(frHotkeyDistributor->Count(), 1);
    const uintptr_t id = status->SysID;
    EXPECT_NE(id, 0u);
    // Both keys carry the identifier of the shared registration.
    EXPECT_EQ(matrix->SysID, id);
    EXPECT_EQ(frHotkeyDistributor->Items(0)->IntData->Count(), 2);
    // The atom's text is built from the combination. It cannot be a descriptor, as the keys
    // sharing it have different ones.
    EXPECT_EQ(AtomText(id), u"Nixora K4 Manager Ctrl+Shift+S");
    // The registration is the distributor's; each subscriber gets the press.
    EXPECT_TRUE(Press('S', MOD_CONTROL | MOD_SHIFT));
    // One press is posted to each subscriber's window, in the order in which they subscribed.
    EXPECT_EQ(Received(), (std::vector<HotKeyMessage>{{main_, id, pressed}, {other_window_, id, pressed}}));
    // One leaves: the other still gets it.
    Received().clear();
    // Freeing a key is enough to unsubscribe it; no call of UnregisterIt is needed first.
    status.reset();
    EXPECT_EQ(frHotkeyDistributor->Count(), 1);
    EXPECT_TRUE(Press('S', MOD_CONTROL | MOD_SHIFT));
    EXPECT_EQ(Received(), (std::vector<HotKeyMessage>{{other_window_, id, pressed}}));
    // The last leaves: the combination is free, its atom gone.
    matrix->UnregisterIt();
    // An explicit UnregisterIt also sets the key's identifier back to 0, though the object lives
    // on.
    EXPECT_EQ(matrix->SysID, 0u);
    EXPECT_EQ(frHotkeyDistributor->Count(), 0);
    EXPECT_FALSE(Press('S', MOD_CONTROL | MOD_SHIFT));
    EXPECT_EQ(GlobalFindAtomW(u"Nixora K4 Manager Ctrl+Shift+S"), 0);
}

// The message names the combination's text and not the key's descriptor "Status", since it is the
// shared registration that failed.
TEST_F(Distributor, ACombinationTakenByAnotherProgramRaisesAndLeavesNothingBehind) {
    OtherProgram other({{MOD_CONTROL | MOD_ALT, 'K'}});
    auto key = Key(main_, 'K', MOD_CONTROL | MOD_ALT);
    try {
        key->RegisterIt();
        ADD_FAILURE() << "registered " << key->SysID;
    } catch (const EHotKey& error) {
        EXPECT_EQ(error.Message,
                  "Could not register system hotkey for \r\nNixora K4 Manager Ctrl+Alt+K\r\nAlready registerred by "
                  "another application?");
    }
    EXPECT_EQ(key->SysID, 0u);
    // The failed registration must not stay in the list, where a later key of the same combination
    // would find it.
    EXPECT_EQ(frHotkeyDistributor->Count(), 0);
    EXPECT_EQ(GlobalFindAtomW(u"Nixora K4 Manager Ctrl+Alt+K"), 0);
}

// No registration is even entered in the distributor's list, and no exception is raised, although
// the modifiers are set.
TEST_F(Distributor, AKeyOfZeroRegistersNothing) {
    auto key = Key(main_, 0, MOD_ALT);
    key->RegisterIt();
    EXPECT_EQ(key->SysID, 0u);
    EXPECT_EQ(frHotkeyDistributor->Count(), 0);
}

// A key whose combination changed and that registered again used to stay
// subscribed to its old registration too, which then posted to it after
// it was freed.
TEST_F(Distributor, AKeyRegisteredUnderANewCombinationLeavesItsOldOne) {
    auto key = Key(main_, 'S', MOD_CONTROL);
    key->RegisterIt();
    // Only the field changes here. The distributor still has the key under Ctrl+S until RegisterIt
    // moves it.
    key->vKey = 'T';
    key->RegisterIt();
    // If the key had stayed with its old combination, there would be two entries now.
    ASSERT_EQ(frHotkeyDistributor->Count(), 1);
    EXPECT_EQ(frHotkeyDistributor->Items(0)->vKey, uint32_t('T'));
    EXPECT_FALSE(Press('S', MOD_CONTROL));
    EXPECT_TRUE(Press('T', MOD_CONTROL));
    // Freeing the key ends its only subscription, so nothing can be posted to it any more.
    key.reset();
    EXPECT_EQ(frHotkeyDistributor->Count(), 0);
    EXPECT_FALSE(Press('T', MOD_CONTROL));
}

// A test may try other values while the key is registered. Whether it passes or raises, the key's
// values, its identifier and its live registration must be the same afterwards.
TEST_F(Distributor, TestingLeavesTheKeysValuesAndRegistrationAsTheyWere) {
    OtherProgram other({{MOD_ALT, 'K'}});
    auto key = Key(main_, 'S', MOD_CONTROL);
    key->RegisterIt();
    const uintptr_t id = key->SysID;
    key->TestIt('L', MOD_ALT);                        // free
    EXPECT_THROW(key->TestIt('K', MOD_ALT), EAbort);  // taken
    EXPECT_EQ(key->vKey, uint32_t('S'));
    EXPECT_EQ(key->vMod, uint32_t(MOD_CONTROL));
    EXPECT_EQ(key->SysID, id);
    EXPECT_EQ(frHotkeyDistributor->Count(), 1);
    EXPECT_FALSE(Press('L', MOD_ALT));
    EXPECT_TRUE(Press('S', MOD_CONTROL));
    // The press of Alt+L reached nobody, so the single message is that of Ctrl+S.
    EXPECT_EQ(Received().size(), 1u);
    // An unregistered key stays unregistered.
    auto idle = Key(other_window_, 'M', MOD_ALT);
    // Tests the very combination the key holds in its fields, which still must not leave it
    // registered.
    idle->TestIt('M', MOD_ALT);
    EXPECT_EQ(idle->SysID, 0u);
    EXPECT_FALSE(Press('M', MOD_ALT));
}

// The distributor passes on only messages whose identifier belongs to one of its registrations.
TEST_F(Distributor, AWmHotkeyOfNoRegistrationIsPostedToNobody) {
    auto key = Key(main_, 'S', MOD_CONTROL);
    // Its identifier is 0, so a message with identifier 0 would reach it if subscribers were
    // looked up by that number alone.
    auto idle = Key(other_window_, 0, 0);  // subscribed to nothing
    key->RegisterIt();
    idle->RegisterIt();
    // Holds no combinations; it serves only as a foreign process to post from.
    OtherProgram other({});
    // One identifier is that of an unregistered key, the other lies just beside the real one.
    for (WPARAM forged : {WPARAM(0), key->SysID + 1}) {
        SCOPED_TRACE(forged);
        // The post itself succeeds, so the message does arrive at the distributor's window and is
        // dropped there.
        EXPECT_TRUE(sim::PostFromProcess(other.process(), frHotkeyDistributor->Handle(), WM_HOTKEY, forged, 0));
        // Messages are handled only when pumped; without this the list would be empty whatever the
        // distributor did.
        Pump();
        EXPECT_TRUE(Received().empty());
    }
}

// At shutdown the distributor may go before the keys. It then clears their identifiers and gives
// up its registrations, and a key freed later must not reach for it.
TEST_F(Distributor, WhenTheDistributorGoesItsRegistrationsGoAndKeysCanStillBeFreed) {
    auto key = Key(main_, 'S', MOD_CONTROL);
    key->RegisterIt();
    FinalizeHotkeyDistributor();
    EXPECT_EQ(key->SysID, 0u);
    EXPECT_FALSE(Press('S', MOD_CONTROL));
    // Without a distributor a shared key cannot be registered, and the call says so with EHotKey.
    EXPECT_THROW(key->RegisterIt(), EHotKey);
    key.reset();
}

}  // namespace
