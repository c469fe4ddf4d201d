// The settings store over an INI file and over a registry branch: paths
// and their owners, typed entries, objects, records and arrays through the
// type walker, and the INI file's write-out.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <functional>

#include "cfghdl.h"
#include "control/message_boxes.h"
#include "sim/vcl/vcl_fixture.h"
#include "windows.h"

// Writes settings through one TConfig, closes or drops it, and reads them back through a second
// store or straight from the host file and the simulated registry. The enumeration, record and
// classes at the top carry type descriptions, from which the store decides whether a value becomes
// an entry, a subsection or numbered entries. Path calls name an owner: a level belongs to the
// object that pushed it, and others are refused. The fixture's helpers can open the same storage
// again, so a test can see what outlived the first store.
enum class TClockMode { cmInternal, cmWordClock, cmMadi1 };
// The specialisation stands outside the unnamed namespace below, since it must be declared in a
// scope that encloses the primary template.
template <>
struct TTypeOf<TClockMode> {
    static const TTypeInfo* Get() {
        // The names follow the enumerators' order, so a name's place is its ordinal: cmMadi1 is 2.
        // The function static is built on the first call and gives the same pointer ever after.
        static const TTypeInfo& type = EnumType("TClockMode", {"cmInternal", "cmWordClock", "cmMadi1"});
        return &type;
    }
};

struct TOutputRec {
    int32_t Channel = 0;
    String Label;
    TClockMode Mode = TClockMode::cmInternal;
};
template <>
struct TTypeOf<TOutputRec> {
    static const TTypeInfo* Get() {
        static const TTypeInfo& type = RecordType<TOutputRec>(
            "TOutputRec", {RecordField("Channel", &TOutputRec::Channel), RecordField("Label", &TOutputRec::Label),
                           RecordField("Mode", &TOutputRec::Mode)});
        return &type;
    }
};

namespace {

using Grid = std::vector<std::vector<int32_t>>;

// A nested object with a StoreAttribute of its own; its one field lands in the subsection named
// after the property that holds it, as Position=99 under Fader.
class TFaderSettings : public TPersistent {
    VCL_CLASS(TFaderSettings, TPersistent)
    int32_t Position = 0;
};
TClass TFaderSettings::ClassInfo() {
    static const TTypeInfo& info =
        TClassDecl<TFaderSettings>("TFaderSettings", TPersistent::ClassInfo(), {Attr<StoreAttribute>()})
            .Field("Position", mvPublic, &TFaderSettings::Position)
            .Build();
    return &info;
}

// Every kind the store keeps, stored by the class's StoreAttribute.
class TWindowSettings : public TPersistent {
    VCL_CLASS(TWindowSettings, TPersistent)
    ~TWindowSettings() override { delete Fader; }
    int32_t Volume = 0;
    int64_t Frames = 0;
    double Gain = 0;
    String Title;
    char16_t Hotkey = 0;
    bool Visible = false;
    TClockMode Mode = TClockMode::cmInternal;
    TFontStyles Styles;
    TOutputRec Output;
    std::array<int32_t, 3> Fixed{};
    Grid Matrix;
    // The accessors in ClassInfo use at(), so an index outside 0 to 2 throws. The three elements
    // must be there from the start because a read assigns into them and does not grow the vector.
    std::vector<int32_t> Gains = {0, 0, 0};
    TFaderSettings* Fader = new TFaderSettings;
    int32_t Skipped = 0;
    String Failing() const { throw Exception("TWindowSettings.Failing: ERROR. Broken."); }
};
// Gain is registered twice, as a plain field and as an indexed property. They do not clash in the
// store, since the field becomes the entry Gain=0.25 and the property the subsection Gain with
// entries 0=10, 1=20 and 2=30.
TClass TWindowSettings::ClassInfo() {
    const TTypeInfo* integer = TypeInfoOf<int32_t>();
    static const TTypeInfo& info =
        TClassDecl<TWindowSettings>("TWindowSettings", TPersistent::ClassInfo(), {Attr<StoreAttribute>()})
            .Field("Volume", mvPublic, &TWindowSettings::Volume)
            .Field("Frames", mvPublic, &TWindowSettings::Frames)
            .Field("Gain", mvPublic, &TWindowSettings::Gain)
            .Field("Title", mvPublic, &TWindowSettings::Title)
            .Field("Hotkey", mvPublic, &TWindowSettings::Hotkey)
            .Field("Visible", mvPublic, &TWindowSettings::Visible)
            .Field("Mode", mvPublic, &TWindowSettings::Mode)
            .Field("Styles", mvPublic, &TWindowSettings::Styles)
            .Field("Output", mvPublic, &TWindowSettings::Output)
            .Field("Fixed", mvPublic, &TWindowSettings::Fixed)
            .Field("Matrix", mvPublic, &TWindowSettings::Matrix)
            .Field("Fader", mvPublic, &TWindowSettings::Fader)
            .Field("Skipped", mvPublic, &TWindowSettings::Skipped, {Attr<NoStoreAttribute>()})
            .Indexed(
                "Gain", mvPublic, integer, {{"Channel", integer}},
                [](const TWindowSettings& s, const TValues& i) {
                    return TValue::From(s.Gains.at(size_t(i[0].AsInteger())));
                },
                [](TWindowSettings& s, const TValues& i, const TValue& v) {
                    s.Gains.at(size_t(i[0].AsInteger())) = v.AsInteger();
                })
            .Build();
    return &info;
}

// A property whose value cannot be fetched, between two that can.
class TBrokenSettings : public TPersistent {
    VCL_CLASS(TBrokenSettings, TPersistent)
    int32_t Before = 1, After = 2;
    String Failing() const { throw Exception("TBrokenSettings.Failing: ERROR. Broken."); }
};
// Failing is registered between the two fields, so the presence of After tells whether the walk
// went on past the failure.
TClass TBrokenSettings::ClassInfo() {
    static const TTypeInfo& info =
        TClassDecl<TBrokenSettings>("TBrokenSettings", TPersistent::ClassInfo(), {Attr<StoreAttribute>()})
            .Field("Before", mvPublic, &TBrokenSettings::Before)
            .Property("Failing", mvPublic, &TBrokenSettings::Failing, nullptr)
            .Field("After", mvPublic, &TBrokenSettings::After)
            .Build();
    return &info;
}

constexpr const char* kBranch = "software\\quobix\\Nixora K4";
// The same branch as kBranch with its root key spelled out, as the sim calls take it; the two must
// change together.
constexpr const char* kBranchPath = "HKEY_CURRENT_USER\\software\\quobix\\Nixora K4";

class Store : public vcltest::UserProcess {
protected:
    // Each call opens the same file, so a second store sees the first one's writes once that has
    // been closed or destroyed.
    std::unique_ptr<TConfig> Ini(const String& root = "Nixora K4 Setup") {
        return std::make_unique<TIniFileConfig>(WindowsPath("setup.kvx"), root, &owner_);
    }
    std::unique_ptr<TConfig> Registry(const String& root = "General") {
        return std::make_unique<TRegistryConfig>(HKEY_CURRENT_USER, kBranch, root, &owner_);
    }
    // Both back ends, each over its own fresh storage.
    void ForEachBackEnd(const std::function<void(const char*, std::function<std::unique_ptr<TConfig>()>)>& body) {
        // The body gets a maker and not a store, so it can write with one store, close it and read
        // with another.
        body("ini", [this] { return Ini(); });
        body("registry", [this] { return Registry(); });
    }
    // Two plain objects that serve as identities: owner_ is given to the stores the helpers make,
    // stranger_ is the one whose path calls must be refused.
    TObject owner_;
    TObject stranger_;
};

// Passes if the call throws E, or a type derived from it, with exactly this message. Any other
// exception leaves the helper and is reported by the test framework as a failure.
template <class E>
void ExpectRaises(const std::function<void()>& call, const char* message) {
    try {
        call();
        ADD_FAILURE() << "no exception";
    } catch (const E& e) {
        EXPECT_EQ(e.Message, message);
    }
}

TEST_F(Store, ChangePathAddressesSiblingsBelowTheLevelUnder) {
    auto cfg = Registry("General");
    EXPECT_EQ(cfg->CurrentPath(), "General");
    cfg->ChangePath("HotKeys", &owner_);
    TObject row;
    // Pushing makes row the owner of a new level that starts at General\HotKeys. ChangePath now
    // replaces what lies below that start, so Status followed by Matrix gives
    // General\HotKeys\Matrix and not General\HotKeys\Status\Matrix.
    cfg->PushPath(&row);
    cfg->ChangePath("Status", &row);
    EXPECT_FALSE(cfg->ChangePath("Matrix", &row));  // not there yet
    EXPECT_EQ(cfg->CurrentPath(), "General\\HotKeys\\Matrix");
    cfg->WriteInteger("KEY", 77);
    EXPECT_TRUE(cfg->ChangePath("", &row));
    cfg->PopPath(&row);
    EXPECT_EQ(cfg->CurrentPath(), "General\\HotKeys");
    EXPECT_EQ(sim::RegGetDword(std::string(kBranchPath) + "\\General\\HotKeys\\Matrix", "KEY"), 77u);
    EXPECT_TRUE(cfg->PathExists("Matrix"));
    // Status was visited but never written to, and a visit alone creates no key.
    EXPECT_FALSE(cfg->PathExists("Status"));
}

TEST_F(Store, PathMisuseRaisesAndChangesNothing) {
    auto cfg = Ini("Nixora K4 Setup");
    ExpectRaises<ECfg_PopPath_StackUnderrun>([&] { cfg->PopPath(&owner_); }, "TConfig.PopPath: ERROR. Stack Underrun.");
    cfg->PushPath(&owner_);
    cfg->ChangePath("Status", &owner_);
    // The level on top belongs to owner_, which pushed it. A refusal must leave the path as it
    // was, so it still ends in Status.
    ExpectRaises<ECfg_ChangePath_Privilege>([&] { cfg->ChangePath("Matrix", &stranger_); },
                                            "TConfig.ChangePath: ERROR. Allowed for Owners only.");
    EXPECT_EQ(cfg->CurrentPath(), "Nixora K4 Setup\\Status");
    ExpectRaises<ECfg_PopPath_Privilege>([&] { cfg->PopPath(&stranger_); }, "TConfig.PopPath: ERROR. Invalid Owner.");
    ExpectRaises<ECfg_DeletePath_Privilege>([&] { cfg->DeletePath("x", &stranger_); },
                                            "TConfig.DeletePath: ERROR. Allowed for Owners only.");
    cfg->PopPath(&owner_);
    EXPECT_EQ(cfg->CurrentPath(), "Nixora K4 Setup");
    auto root_less = Ini("");
    EXPECT_EQ(root_less->CurrentPath(), "");
    root_less->WriteString("k", "v");
    EXPECT_EQ(root_less->ReadString("k", ""), "v");
}

TEST_F(Store, DeletingAPathTakesItsSubtreeInTheRegistryAndOneSectionInAFile) {
    {
        auto cfg = Registry("General");
        cfg->ChangePath("OpenWindows", &owner_);
        cfg->WriteString("Status#1", "1");
        cfg->ChangePath("OpenWindows\\Deeper", &owner_);
        cfg->WriteString("x", "1");
        cfg->ChangePath("", &owner_);
    }
    auto reg = Registry("General");
    reg->DeletePath("OpenWindows", &owner_);
    reg->DeletePath("", &owner_);  // nothing
    EXPECT_FALSE(sim::RegKeyExists(std::string(kBranchPath) + "\\General\\OpenWindows"));
    EXPECT_TRUE(sim::RegKeyExists(std::string(kBranchPath) + "\\General"));

    auto ini = Ini("S");
    ini->PushPath(&owner_);
    ini->ChangePath("A", &owner_);
    ini->WriteString("e", "1");
    // In a file these are two separate sections, S\A and S\A\B, so deleting A leaves the second in
    // place. PathExists then still answers true for A, as S\A\B begins with it.
    ini->ChangePath("A\\B", &owner_);
    ini->WriteString("e", "1");
    ini->PopPath(&owner_);
    EXPECT_TRUE(ini->PathExists("a"));  // any section that begins with it, without regard to case
    ini->DeletePath("A", &owner_);
    EXPECT_FALSE(ini->EntryExists("A", "e"));
    EXPECT_TRUE(ini->EntryExists("A\\B", "e"));
    EXPECT_TRUE(ini->PathExists("A"));
}

TEST_F(Store, TypedEntriesRoundTripInBothBackEnds) {
    ForEachBackEnd([&](const char* label, auto make) {
        SCOPED_TRACE(label);
        {
            // This store is closed before the next one is made, so the values below come from the
            // storage and not from memory.
            auto cfg = make();
            cfg->WriteString(" Title ", "Main");  // names are trimmed
            cfg->WriteInteger("Volume", -12);
            cfg->WriteInt64("Frames", int64_t(1) << 40);
            cfg->WriteFloat("Gain", -6.5);
            cfg->WriteBool("Visible", true);
            cfg->WriteCharCode("Char", u'A');
            cfg->WriteEnum("Mode", TypeInfoOf<TClockMode>(), 2);
            // A TColor holds red in its low byte, so clRed is written as $0000FF and clBlue as
            // $FF0000. A system colour keeps its high byte: clWindow becomes $FF000005.
            cfg->WriteColor("Color", clRed);
            cfg->WriteColor("System", clWindow);
            TFont font;
            font.SetName("Arial");
            font.SetHeight(-13);
            font.SetColor(clBlue);
            font.SetStyle({fsBold, fsUnderline});
            cfg->WriteFont("Font", &font);
            cfg->Close();
        }
        auto cfg = make();
        EXPECT_EQ(cfg->ReadString("Title", ""), "Main");
        EXPECT_EQ(cfg->ReadInteger("Volume", 0), -12);
        EXPECT_EQ(cfg->ReadInt64("Frames", 0), int64_t(1) << 40);
        EXPECT_EQ(cfg->ReadFloat("Gain", 0), -6.5);
        EXPECT_TRUE(cfg->ReadBool("Visible", false));
        EXPECT_EQ(cfg->ReadCharCode("Char", u'x'), u'A');
        int64_t mode = -1;
        cfg->ReadEnum("Mode", TypeInfoOf<TClockMode>(), mode);
        EXPECT_EQ(mode, 2);
        EXPECT_EQ(cfg->ReadString("Mode", ""), "cmMadi1");
        EXPECT_EQ(cfg->ReadString("Color", ""), "$0000FF");
        EXPECT_EQ(cfg->ReadColor("Color", clBlack), clRed);
        EXPECT_EQ(cfg->ReadColor("System", clBlack), clWindow);
        EXPECT_EQ(cfg->ReadColor("Missing", clLime), clLime);
        TFont font;
        // Set to a different charset first, so the check below shows that ReadFont itself put
        // DEFAULT_CHARSET there.
        font.SetCharset(ANSI_CHARSET);
        cfg->ReadFont("Font", &font);
        EXPECT_EQ(font.GetName(), "Arial");
        EXPECT_EQ(font.GetHeight(), -13);
        EXPECT_EQ(font.GetColor(), clBlue);
        EXPECT_EQ(font.GetStyle(), (TFontStyles{fsBold, fsUnderline}));
        EXPECT_EQ(font.GetCharset(), DEFAULT_CHARSET);
        EXPECT_EQ(cfg->ReadString("Missing", "dflt"), "dflt");
        TStringList entries;
        cfg->ReadEntries(entries);
        EXPECT_EQ(entries.Values("Title"), "Main");
    });
    // In the registry booleans are text and integers are DWORDs, so -12 comes back as the unsigned
    // 4294967284. A font has a key of its own below the store's root.
    EXPECT_EQ(sim::RegGetString(std::string(kBranchPath) + "\\General", "Visible"), "1");
    EXPECT_EQ(sim::RegGetDword(std::string(kBranchPath) + "\\General", "Volume"), uint32_t(-12));
    EXPECT_EQ(sim::RegGetString(std::string(kBranchPath) + "\\General\\Font", "Color"), "$FF0000");
    const std::string file = ReadHostFile("setup.kvx");
    EXPECT_NE(file.find("[Nixora K4 Setup]\r\nTitle=Main\r\nVolume=-12\r\nFrames=1099511627776\r\nGain=-6.5\r\n"
                        "Visible=1\r\nChar=#65\r\nMode=cmMadi1\r\nColor=$0000FF\r\nSystem=$FF000005\r\n"),
              std::string::npos)
        << file;
    EXPECT_NE(file.find("[Nixora K4 Setup\\Font]\r\nName=Arial\r\nHeight=-13\r\nColor=$FF0000\r\nBold=1\r\nItalic=0\r\n"
                        "Underline=1\r\n"),
              std::string::npos)
        << file;
}

TEST_F(Store, CharacterCodesEnumerationsAndColoursFromHandWrittenFiles) {
    WriteHostFile(
        "setup.kvx",
        "[Nixora K4 Setup]\r\nA= #66 \r\nB=67\r\nC=\r\nMode=CMWORDCLOCK\r\nBad=cmLoud\r\nEmpty=\r\nDec=255\r\n");
    auto cfg = Ini();
    // Spaces around the value are dropped and the # is optional: both #66 and 67 are taken as
    // decimal codes, B and C. An entry without text gives the default.
    EXPECT_EQ(cfg->ReadCharCode("A", 0), u'B');
    EXPECT_EQ(cfg->ReadCharCode("B", 0), u'C');
    EXPECT_EQ(cfg->ReadCharCode("C", u'z'), u'z');
    EXPECT_EQ(cfg->ReadColor("Dec", 0), 255);
    const TTypeInfo* mode = TypeInfoOf<TClockMode>();
    int64_t value = -1;
    // Names match without regard to case, so CMWORDCLOCK is ordinal 1.
    cfg->ReadEnum("Mode", mode, value);
    EXPECT_EQ(value, 1);
    // An empty entry counts as ordinal 0 and overwrites the 1 from the read before, while an
    // unknown name raises.
    cfg->ReadEnum("Empty", mode, value);
    EXPECT_EQ(value, 0);
    ExpectRaises<ECfg_ReadEnum_OutOfRange>([&] { cfg->ReadEnum("Bad", mode, value); },
                                           "TConfig.ReadTypedValue: ERROR. Enum \"Bad\" out of range.");
    ExpectRaises<ECfg_WriteEnum_OutOfRange>([&] { cfg->WriteEnum("Mode", mode, 3); },
                                            "TConfig.WriteTypedValue: ERROR. Enum \"Mode\" out of range.");
}

TEST_F(Store, ObjectsRecordsAndArraysRoundTrip) {
    TWindowSettings written;
    written.Volume = 40;
    written.Frames = -5;
    written.Gain = 0.25;
    written.Title = "States";
    written.Hotkey = u'S';
    written.Visible = true;
    written.Mode = TClockMode::cmWordClock;
    written.Styles = {fsItalic, fsStrikeOut};
    written.Output = {7, "Out 7", TClockMode::cmMadi1};
    written.Fixed = {1, 2, 3};
    written.Matrix = {{1, 2, 3}, {4, 5, 6}};
    written.Gains = {10, 20, 30};
    written.Fader->Position = 99;
    written.Skipped = 5;
    {
        auto cfg = Ini();
        cfg->WriteProperties(&written);
        cfg->Close();
    }
    const std::string file = ReadHostFile("setup.kvx");
    // The lengths come first, %L0=2 rows and %L1=3 columns, then a subsection for each row with
    // its elements by index: element [1][0], the 4, is entry 0 of Matrix\1.
    EXPECT_NE(
        file.find("[Nixora K4 Setup\\Matrix]\r\n%L0=2\r\n%L1=3\r\n\r\n[Nixora K4 Setup\\Matrix\\0]\r\n0=1\r\n1=2\r\n"
                  "2=3\r\n\r\n[Nixora K4 Setup\\Matrix\\1]\r\n0=4\r\n1=5\r\n2=6\r\n"),
        std::string::npos)
        << file;
    EXPECT_NE(file.find("Styles=[fsItalic,fsStrikeOut]\r\n"), std::string::npos);
    EXPECT_NE(file.find("[Nixora K4 Setup\\Output]\r\nChannel=7\r\nLabel=Out 7\r\nMode=cmMadi1\r\n"),
              std::string::npos);
    EXPECT_NE(file.find("[Nixora K4 Setup\\Gain]\r\n0=10\r\n1=20\r\n2=30\r\n"), std::string::npos);
    EXPECT_NE(file.find("[Nixora K4 Setup\\Fader]\r\nPosition=99\r\n"), std::string::npos);
    EXPECT_EQ(file.find("Skipped"), std::string::npos);

    TWindowSettings read;
    // Neither the default 0 nor the 5 that was written, so the check at the end shows that a read
    // leaves the property alone.
    read.Skipped = 1;
    auto cfg = Ini();
    cfg->ReadProperties(&read);
    EXPECT_EQ(read.Volume, 40);
    EXPECT_EQ(read.Frames, -5);
    EXPECT_EQ(read.Gain, 0.25);
    EXPECT_EQ(read.Title, "States");
    EXPECT_EQ(read.Hotkey, u'S');
    EXPECT_TRUE(read.Visible);
    EXPECT_EQ(read.Mode, TClockMode::cmWordClock);
    EXPECT_EQ(read.Styles, (TFontStyles{fsItalic, fsStrikeOut}));
    EXPECT_EQ(read.Output.Label, "Out 7");
    EXPECT_EQ(read.Output.Mode, TClockMode::cmMadi1);
    EXPECT_EQ(read.Fixed, (std::array<int32_t, 3>{1, 2, 3}));
    EXPECT_EQ(read.Matrix, (Grid{{1, 2, 3}, {4, 5, 6}}));  // made from the lengths stored
    EXPECT_EQ(read.Gains, (std::vector<int32_t>{10, 20, 30}));
    EXPECT_EQ(read.Fader->Position, 99);  // read into the existing object
    EXPECT_EQ(read.Skipped, 1);
    EXPECT_EQ(cfg->CurrentPath(), "Nixora K4 Setup");  // every level pushed was popped
}

TEST_F(Store, ValuesTheStoreCannotKeepRaise) {
    auto cfg = Ini();
    const TTypeInfo& method = RegisterTypeInfo(std::make_unique<TTypeInfo>(tkMethod, "TNotifyEvent"));
    // Rows of two and one elements: the store keeps a single length for each dimension, so it has
    // no way to record this shape.
    const TValue ragged = TValue::From(Grid{{1, 2}, {3}});
    TObject object;
    struct Row {
        const char* label;
        std::function<void()> call;
        const char* message;
        // clang-format off
    } const rows[] = {
        {"method", [&] { cfg->WriteValue("OnClick", tkUnknown, TValue::FromOrdinal(&method, 0)); },
         "TConfig.WriteTypedValue: ERROR. Unsupported Type \"tkMethod\"."},
        {"ragged array", [&] { cfg->WriteValue("Matrix", tkUnknown, ragged); },
         "TConfig.WriteProperty: ERROR. DynArray \"Matrix\" not rectangular. Unsupported."},
        {"object in a record", [&] { cfg->WriteValue("Obj", tkRecord, TValue::From(&object)); },
         "TConfig.WriteValue: ERROR. Objects supported as property or indexed property only."},
    };
    // clang-format on
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        try {
            row.call();
            ADD_FAILURE() << "no exception";
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message, row.message);
        }
    }
    // A raise must not leave the store inside a subsection, or later entries would land in the
    // wrong place.
    EXPECT_EQ(cfg->CurrentPath(), "Nixora K4 Setup");
    TValue v;
    EXPECT_FALSE(cfg->ReadValue("OnClick", &method, v));  // no such subsection: nothing read
    auto root = std::make_unique<TIniFileConfig>(WindowsPath("other.kvx"), "", &owner_);
    // The unsupported type is noticed once there is something to read, so an entry is first put
    // into a subsection OnClick. The same ReadValue call, made from S, then raises where it
    // returned false above.
    root->ChangePath("S\\OnClick", &owner_);
    root->WriteString("x", "1");
    root->ChangePath("S", &owner_);
    ExpectRaises<ECfg_Read_UnsupportedType>([&] { root->ReadValue("OnClick", &method, v); },
                                            "TConfig.ReadTypedValue: ERROR. Unsupported Type \"tkMethod\".");
}

TEST_F(Store, APropertyThatFailsAsksToAbortOrIgnore) {
    TBrokenSettings settings;
    {
        sim::ScriptMessageBoxes({IDIGNORE});
        auto cfg = Ini();
        cfg->WriteProperties(&settings);
        EXPECT_EQ(cfg->ReadInteger("Before", 0), 1);
        EXPECT_EQ(cfg->ReadInteger("After", 0), 2);  // Ignore went on
        const auto shown = sim::MessageBoxesShown();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].text, "TBrokenSettings.Failing: ERROR. Broken.");
        EXPECT_EQ(shown[0].type, uint32_t(MB_ABORTRETRYIGNORE | MB_ICONERROR));
    }
    {
        sim::ScriptMessageBoxes({IDABORT});
        // A file of its own: setup.kvx already has After=2 from the block above, which would hide
        // whether Abort stopped the walk.
        auto cfg = std::make_unique<TIniFileConfig>(WindowsPath("abort.kvx"), "S", &owner_);
        EXPECT_THROW(cfg->WriteProperties(&settings), EAbort);
        EXPECT_EQ(cfg->ReadInteger("After", 0), 0);  // Abort ended the operation
        EXPECT_EQ(cfg->CurrentPath(), "S");
    }
    {
        sim::ScriptMessageBoxes({});
        std::vector<String> handled;
        auto cfg = Ini();
        // With a handler set, the error goes there in place of a message box, which is why no
        // answer is scripted.
        cfg->OnException = [&](Exception& e) { handled.push_back(e.Message); };
        cfg->WriteProperties(&settings);
        EXPECT_EQ(handled, (std::vector<String>{"TBrokenSettings.Failing: ERROR. Broken."}));
        EXPECT_TRUE(sim::MessageBoxesShown().empty());
    }
}

TEST_F(Store, AReadOnlyStoreNeverWritesItsFile) {
    const std::string original = "[Nixora K4 Setup]\r\nKEY=1\r\n";
    WriteHostFile("setup.kvx", original);
    {
        // Writes change the copy in memory and are dropped at the close, so the file and its
        // folder stay as they were.
        auto cfg = TIniFileConfig::CreateRO(WindowsPath("setup.kvx"), "Nixora K4 Setup", &owner_);
        EXPECT_EQ(cfg->ReadInteger("KEY", 0), 1);
        cfg->WriteInteger("KEY", 2);
        cfg->WriteString("New", "x");
        EXPECT_EQ(cfg->ReadInteger("KEY", 0), 2);  // in memory only
        cfg->Close();
    }
    EXPECT_EQ(ReadHostFile("setup.kvx"), original);
    EXPECT_FALSE(std::filesystem::exists(HostPath("setup.kvx.tmp")));
    { TIniFileConfig::CreateRO(WindowsPath("absent.kvx"), "S", &owner_)->WriteString("a", "b"); }
    EXPECT_FALSE(std::filesystem::exists(HostPath("absent.kvx")));
}

TEST_F(Store, ClosingReplacesTheWholeFileAndLeavesNothingBeside) {
    WriteHostFile("setup.kvx", "[Old]\r\nkept=no\r\n");
    {
        // There is no Close here: the destructor writes the file at the end of the block.
        auto cfg = Ini();
        cfg->EntryExists("x");
        cfg->WriteString("KEY", "1");
        // The old section stays: a store rewrites what it read.
    }
    // The old section keeps its place and the new one follows; each section ends with a blank
    // line, the last one too.
    EXPECT_EQ(ReadHostFile("setup.kvx"), "[Old]\r\nkept=no\r\n\r\n[Nixora K4 Setup]\r\nKEY=1\r\n\r\n");
    EXPECT_FALSE(std::filesystem::exists(HostPath("setup.kvx.tmp")));
    { Ini()->WriteString("KEY", "2"); }  // a file made new by the store
    EXPECT_NE(ReadHostFile("setup.kvx").find("KEY=2"), std::string::npos);
    { std::make_unique<TIniFileConfig>(WindowsPath("fresh.kvx"), "S", &owner_)->WriteString("a", "b"); }
    EXPECT_EQ(ReadHostFile("fresh.kvx"), "[S]\r\na=b\r\n\r\n");
}

TEST_F(Store, ANewStoreReplacesTheOldFileWholeWhenClosed) {
    const std::string original = "[Nixora K4 Setup\\Old]\r\nKEY=1\r\n\r\n";
    WriteHostFile("setup.kvx", original);
    // Unlike the plain constructor, CreateNew starts from nothing and ignores the sections on
    // disk, so the close drops Old from the file.
    auto cfg = TIniFileConfig::CreateNew(WindowsPath("setup.kvx"), "Nixora K4 Setup", &owner_);
    EXPECT_FALSE(cfg->PathExists("Old"));
    cfg->WriteString("KEY", "2");
    EXPECT_EQ(ReadHostFile("setup.kvx"), original);  // untouched until closed
    cfg->Close();
    EXPECT_EQ(ReadHostFile("setup.kvx"), "[Nixora K4 Setup]\r\nKEY=2\r\n\r\n");
}

// A file-size limit makes the write-out fail after its first bytes, as a
// full disk would.
class FileSizeLimit {
public:
    // Writing past RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process; with the signal
    // ignored the write fails with an error instead. The limit holds for the whole process, so it
    // should cover as few calls as possible.
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        old_handler_ = signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        // Just the soft limit is lowered. An unprivileged process may raise it again up to the
        // hard limit, which the destructor relies on.
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    // The limit is lifted before the old signal handling returns, so no write here can meet the
    // lowered limit with the default action in force.
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit saved_{};
    void (*old_handler_)(int);
};

TEST_F(Store, AFailedWriteOutLeavesTheOldFileAsItWas) {
    const std::string original = "[Nixora K4 Setup]\r\nKEY=1\r\n\r\n";
    WriteHostFile("setup.kvx", original);
    auto cfg = Ini();
    // Fifty values of 40 characters make over 2000 bytes, far beyond the limit of 256, so the
    // write-out starts and breaks off partway.
    for (int i = 0; i < 50; ++i) cfg->WriteString("Entry" + IntToStr(i), String(40, 'x'));
    {
        FileSizeLimit limit(256);
        EXPECT_THROW(cfg->Close(), EFCreateError);
    }
    EXPECT_EQ(ReadHostFile("setup.kvx"), original);
    EXPECT_FALSE(std::filesystem::exists(HostPath("setup.kvx.tmp")));
}

}  // namespace
