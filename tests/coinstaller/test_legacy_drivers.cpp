// The legacy multimedia driver list, the setup exception's code and the
// translated texts.
#include <gtest/gtest.h>

#include "coinst_fixture.h"
#include "language.h"
#include "wavsetup.h"

namespace {

using coinsttest::CoinstTest;

// Checks the co-installer's helpers that work on the registry and on error codes, without going
// through its entry. The driver list tests write values under this key, let CleanDrivers32 prune
// them and compare the names left. The others look at the code an ESetup ends up with, at
// translated texts before and after a value is written, and at fixed constants.
constexpr char kDrivers32[] = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32";

class LegacyDrivers : public CoinstTest {};

TEST_F(LegacyDrivers, OfEntriesNamingOneDriverTheFirstInSortedOrderStaysAndEmptyOnesGo) {
    struct Entry {
        const char* name;
        const char* data;
    };
    // In the first row the sorted order is wave, wave1, wave2, wave3. Trimmed and in one case,
    // wave1 names a.drv just as wave does, so it goes; wave2 is empty and goes; wave3 names
    // another driver and stays.
    struct Case {
        const char* label;
        std::vector<Entry> before;
        std::vector<std::string> kept;
    } cases[] = {
        {"same driver in any case and spacing, an empty entry",
         {{"wave3", "b.drv"}, {"wave1", "A.DRV "}, {"wave", "a.drv"}, {"wave2", ""}},
         {"wave", "wave3"}},
        {"a prefix counts at the start of the name only",
         {{"midi", "m.drv"}, {"midimapper", " M.drv"}, {"xmidi", "m.drv"}},
         {"midi", "xmidi"}},
        {"an empty entry stays while no entry of its prefix names a driver",
         {{"aux", ""}, {"aux1", ""}, {"mixer", "mx.drv"}, {"mixer1", "MX.DRV"}},
         {"aux", "aux1", "mixer"}},
        {"names sort in any case: Wave1 comes before wave2",
         {{"wave2", "a.drv"}, {"Wave1", "a.drv"}, {"msacm.imaadpcm", "imaadp32.acm"}},
         {"Wave1", "msacm.imaadpcm"}},
        {"other prefixes are left alone",
         {{"vidc.mrle", "msrle32.dll"}, {"vidc.msvc", "msrle32.dll"}},
         {"vidc.mrle", "vidc.msvc"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Values of the row before would count as duplicates. Each row writes at least one value,
        // so the key exists again when CleanDrivers32 opens it.
        sim::RegDeleteTree(kDrivers32);
        for (const auto& entry : c.before) sim::RegSetString(kDrivers32, entry.name, entry.data);
        coinst::CleanDrivers32(std::u16string(u"\\") + coinst::Drivers32Key);
        auto kept = sim::RegValueNames(kDrivers32);
        // Only which names remain matters, not their order, so both sides are sorted the same way.
        std::sort(kept.begin(), kept.end());
        auto expected = c.kept;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(kept, expected);
    }
}

TEST_F(LegacyDrivers, AKeyThatCannotBeOpenedRaisesTheSetupErrorWithCode5) {
    try {
        coinst::CleanDrivers32(u"SOFTWARE\\Missing");
        // Without this the test would pass when nothing is thrown.
        ADD_FAILURE() << "no error";
    } catch (const coinst::ESetup& error) {
        EXPECT_EQ(error.Message, "Cannot access registry key \"SOFTWARE\\Missing\"");
        // 5 is ERROR_ACCESS_DENIED, expected here although the key was simply never created.
        EXPECT_EQ(error.Err, 5u);
    }
}

TEST(SetupError, ACodeOf0TakesTheLastErrorAndNeverBecomesSuccess) {
    struct Case {
        DWORD code;
        DWORD last_error;
        DWORD expected;
    } cases[] = {
        {5, 87, 5},    // the code given
        {0, 87, 87},   // the thread's last error
        {0, 0, 1450},  // ESetupWithoutAnyErrorAnswersNoSystemResources
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + "/" + std::to_string(c.last_error));
        // Set directly before the constructor, after the trace text is built, because calls in
        // between could change the thread's last error.
        SetLastError(c.last_error);
        EXPECT_EQ(coinst::ESetup("text", c.code).Err, c.expected);
    }
}

class Translations : public CoinstTest {};

TEST_F(Translations, TextsComeFromTheTranslaterKeyAndAreEmptyWithoutIt) {
    // Nothing has been written yet, so both ways of asking, through an object and through the
    // static call, must give an empty text and not an error.
    EXPECT_EQ(coinst::TTranslater().Get(u"Error"), u"");
    EXPECT_EQ(coinst::TTranslater::ShortGet(u"Restart"), u"");
    sim::RegSetString(coinsttest::kTranslaterKey, "Error", "Fehler");
    EXPECT_EQ(coinst::TTranslater().Get(u"Error"), u"Fehler");
    EXPECT_EQ(coinst::TTranslater::ShortGet(u"Error"), u"Fehler");
    // The key exists by now; a single missing value gives an empty text too.
    EXPECT_EQ(coinst::TTranslater::ShortGet(u"Missing"), u"");
}

TEST(SetupConstants, TheCardsIdentitiesAndThePackageVersion) {
    const auto& ids = coinst::DeviceIdentities();
    EXPECT_EQ(ids[0].DeviceId, u"4B34");
    EXPECT_EQ(ids[1].VenAndDev, u"VEN_1D1F&DEV_4B35");
    // The key ends after REV_ with no revision number, so it is a beginning to match and not a
    // complete key name.
    EXPECT_EQ(ids[0].EnumKey, u"SYSTEM\\CurrentControlSet\\ENUM\\PCI\\VEN_1D1F&DEV_4B34&SUBSYS_4B341D1F&REV_");
    EXPECT_EQ(coinst::PackageVersionText, "4.3.3.0");
    EXPECT_EQ(coinst::PackageVersionDigitsText, "4330");
    EXPECT_EQ(coinst::CiWinVersion, 16);  // the machine's default is Windows 10
}

}  // namespace
