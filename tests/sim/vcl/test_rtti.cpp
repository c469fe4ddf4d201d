// Run-time types: values of every kind through TValue, the published
// table of a class, enumeration and set names; and the message dialog.
#include <gtest/gtest.h>

#include "control/message_boxes.h"
#include "vcl/dialogs.h"
#include "vcl/graphics.h"
#include "vcl/rtti.h"
#include "vcl_fixture.h"
#include "windows.h"

enum class TRouteMode { Off, Play, In };
// The names stand in ordinal order, so rmOff is 0, rmPlay 1 and rmIn 2; a reordered enumeration
// needs the same change here.
template <>
struct TTypeOf<TRouteMode> {
    // The static makes each call return the same table, which the tests rely on when they compare
    // type pointers.
    static const TTypeInfo* Get() {
        static const TTypeInfo& type = EnumType("TRouteMode", {"rmOff", "rmPlay", "rmIn"});
        return &type;
    }
};

struct TChannel {
    int32_t Index = 0;
    String Name;
    std::vector<double> Gains;
};
// The order of the fields here is the order of a value's Elements(): Gains is element 2.
template <>
struct TTypeOf<TChannel> {
    static const TTypeInfo* Get() {
        static const TTypeInfo& type = RecordType<TChannel>(
            "TChannel", {RecordField("Index", &TChannel::Index), RecordField("Name", &TChannel::Name),
                         RecordField("Gains", &TChannel::Gains)});
        return &type;
    }
};

namespace {

class TStrip : public TPersistent {
    VCL_CLASS(TStrip, TPersistent)
    int32_t Volume = 0;
    TRouteMode Mode = TRouteMode::Off;
    String GetCaption() const { return caption_; }
    // The brackets show that a write went through the setter: a plain store into caption_ would
    // read back without them.
    void SetCaption(String value) { caption_ = "[" + value + "]"; }
    int32_t Level(int32_t channel) const { return channel * 10; }

private:
    String caption_;
};

// Field and Property entries share one list in the order of declaration: Volume 0, Mode 1, Caption
// 2. Indexed entries go to a list of their own, and the nullptr in place of a setter makes Level
// read-only.
TClass TStrip::ClassInfo() {
    static const TTypeInfo& info =
        TClassDecl<TStrip>("TStrip", TPersistent::ClassInfo())
            .Field("Volume", mvPublished, &TStrip::Volume)
            .Field("Mode", mvPublic, &TStrip::Mode)
            .Property("Caption", mvPublished, &TStrip::GetCaption, &TStrip::SetCaption)
            .Indexed(
                "Level", mvPublic, TypeInfoOf<int32_t>(), {{"Channel", TypeInfoOf<int32_t>()}},
                [](const TStrip& s, const TValues& i) { return TValue::From(s.Level(i[0].AsInteger())); }, nullptr)
            .Build();
    return &info;
}

// The static C++ type of the argument selects the kind, hence the explicit int32_t, int64_t and
// String around the literals.
TEST(VclRtti, ValuesOfEveryKindRoundTrip) {
    EXPECT_EQ(TValue::From(int32_t(-5)).AsType<int32_t>(), -5);
    EXPECT_EQ(TValue::From(int32_t(-5)).Kind(), tkInteger);
    EXPECT_EQ(TValue::From(int64_t(1) << 40).Kind(), tkInt64);
    EXPECT_EQ(TValue::From(char16_t(u'A')).Kind(), tkWChar);
    EXPECT_EQ(TValue::From(true).Kind(), tkEnumeration);
    EXPECT_EQ(TValue::From(2.5).AsExtended(), 2.5);
    EXPECT_EQ(TValue::From(String("x")).AsString(), "x");
    EXPECT_EQ(TValue::From(TRouteMode::In).AsOrdinal(), 2);
    // Each style is one bit at its ordinal: fsBold gives 1 and fsUnderline 4, together 5.
    EXPECT_EQ(TValue::From(TFontStyles{fsBold, fsUnderline}).AsSetBits(), 5u);

    const TChannel channel{3, "Out 3", {0.5, -6}};
    const TValue record = TValue::From(channel);
    // A record is taken apart into one value per field, and AsType builds an equal record from
    // them again.
    EXPECT_EQ(record.Kind(), tkRecord);
    ASSERT_EQ(record.Elements().size(), 3u);
    EXPECT_EQ(record.Elements()[2].GetArrayLength(), 2u);
    const TChannel back = record.AsType<TChannel>();
    EXPECT_EQ(back.Name, "Out 3");
    EXPECT_EQ(back.Gains, channel.Gains);

    const std::vector<std::vector<int32_t>> grid = {{1, 2, 3}, {4, 5, 6}};
    const TValue v = TValue::From(grid);
    // Nested vectors are one dynamic array type with two dimensions, while std::array below has
    // the separate kind tkArray.
    EXPECT_EQ(v.TypeInfo()->DimensionCount(), 2);
    EXPECT_EQ((v.AsType<std::vector<std::vector<int32_t>>>()), grid);
    const std::array<int32_t, 3> fixed = {7, 8, 9};
    EXPECT_EQ(TValue::From(fixed).Kind(), tkArray);
    EXPECT_EQ((TValue::From(fixed).AsType<std::array<int32_t, 3>>()), fixed);

    // Empty means no value, a dynamic array without elements or a null object; an empty string
    // still counts as a value.
    EXPECT_TRUE(TValue().IsEmpty());
    EXPECT_TRUE(TValue::From(std::vector<int32_t>{}).IsEmpty());
    EXPECT_TRUE(TValue::From(static_cast<TStrip*>(nullptr)).IsEmpty());
    EXPECT_FALSE(TValue::From(String()).IsEmpty());
    // The accessors do not convert between kinds: text has no ordinal and a float no string form,
    // so both throw.
    EXPECT_THROW(TValue::From(String("x")).AsOrdinal(), EInvalidCast);
    EXPECT_THROW(TValue::From(1.5).AsString(), EInvalidCast);
    EXPECT_EQ(TValue::Default(TypeInfoOf<TChannel>()).AsType<TChannel>().Index, 0);
}

TEST(VclRtti, AClassTableReadsAndWritesItsObject) {
    TStrip strip;
    const TTypeInfo* type = strip.ClassType();
    // Level is not among the three, as indexed properties are kept apart.
    ASSERT_EQ(type->Properties.size(), 3u);
    EXPECT_EQ(type->Properties[1].Visibility, mvPublic);
    EXPECT_EQ(type->Properties[1].PropertyType, TypeInfoOf<TRouteMode>());
    // The lookup ignores case: the property was declared as "Caption".
    const TRttiProperty* caption = type->GetProperty("caption");
    ASSERT_NE(caption, nullptr);
    caption->SetValue(&strip, TValue::From(String("Main")));
    EXPECT_EQ(caption->GetValue(&strip).AsString(), "[Main]");
    type->GetProperty("Volume")->SetValue(&strip, TValue::From(int32_t(7)));
    EXPECT_EQ(strip.Volume, 7);
    const TRttiIndexedProperty& level = type->IndexedProperties[0];
    EXPECT_TRUE(level.IsReadable());
    EXPECT_FALSE(level.IsWritable());
    EXPECT_EQ(level.ReadMethod->Parameters.size(), 1u);
    // The index list fills the Channel parameter, so the getter returns 4 * 10 = 40.
    EXPECT_EQ(level.GetValue(&strip, {TValue::From(int32_t(4))}).AsInteger(), 40);
    // Without a setter the write throws instead of being dropped.
    EXPECT_THROW(level.SetValue(&strip, {TValue::From(int32_t(4))}, TValue::From(int32_t(1))), EInvalidOperation);
    EXPECT_EQ(type->GetProperty("Name"), nullptr);  // TPersistent publishes nothing
    EXPECT_EQ(TComponent::ClassInfo()->GetProperty("Tag")->PropertyType->Kind, tkInt64);
}

TEST(VclRtti, EnumerationAndSetNames) {
    const TTypeInfo* mode = TypeInfoOf<TRouteMode>();
    EXPECT_EQ(GetEnumName(mode, 1), "rmPlay");
    // The last ordinal is 2; one past it gives an empty name, and an unknown name gives -1,
    // neither with an exception.
    EXPECT_EQ(GetEnumName(mode, 3), "");
    EXPECT_EQ(GetEnumValue(mode, "RMIN"), 2);
    EXPECT_EQ(GetEnumValue(mode, "rmLoud"), -1);
    EXPECT_EQ(GetEnumName(TypeInfoOf<bool>(), 1), "True");
    const TTypeInfo* styles = TypeInfoOf<TFontStyles>();
    EXPECT_EQ(SetToString(styles, TFontStyles{fsBold, fsItalic}.Bits()), "[fsBold,fsItalic]");
    EXPECT_EQ(SetToString(styles, 0), "[]");
    // Parsing accepts blanks around brackets, commas and names, though SetToString writes none.
    EXPECT_EQ(StringToSet(styles, " [ fsItalic , fsStrikeOut ] "), TFontStyles({fsItalic, fsStrikeOut}).Bits());
    try {
        StringToSet(styles, "[fsBold,fsHeavy]");
        // Reached only if the unknown name did not throw, which would otherwise let the test pass
        // unnoticed.
        ADD_FAILURE();
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message, "Invalid property element: fsHeavy");
    }
    EXPECT_EQ(TypeKindName(tkMethod), "tkMethod");
    EXPECT_EQ(TypeKindName(tkDynArray), "tkDynArray");
}

TEST(VclGraphics, FontSizeAndHeight) {
    TFont font;
    // A size in points becomes a negative height in pixels. The numbers agree with 96 pixels per
    // inch: 8 * 96 / 72 = 10.67, rounded to 11, and back 16 * 72 / 96 = 12.
    font.SetSize(8);
    EXPECT_EQ(font.GetHeight(), -11);
    font.SetHeight(-16);
    EXPECT_EQ(font.GetSize(), 12);
    TFont copy;
    font.SetStyle({fsBold});
    copy.Assign(&font);
    EXPECT_EQ(copy.GetStyle(), TFontStyles{fsBold});
    // clWindow is a system colour that has to be looked up, while clRed is already a plain value
    // with red in the low byte.
    EXPECT_EQ(ColorToRGB(clWindow), clWhite);
    EXPECT_EQ(ColorToRGB(clRed), 0x0000FF);
}

using VclDialogs = vcltest::UserProcess;

// Windows has no box with just Abort and Ignore, so that pair gets the Abort/Retry/Ignore box; the
// other rows match a box exactly. The dialog type selects the icon and the caption.
TEST_F(VclDialogs, AMessageDialogIsTheSmallestMessageBoxThatHoldsItsButtons) {
    struct Row {
        TMsgDlgType type;
        TMsgDlgButtons buttons;
        int answer;
        uint32_t box;
        const char* caption;
        TModalResult result;
        // clang-format off
    } const rows[] = {
        {mtError, {mbAbort, mbIgnore}, IDABORT, MB_ABORTRETRYIGNORE | MB_ICONERROR, "Error", mrAbort},
        {mtError, {mbAbort, mbIgnore}, IDIGNORE, MB_ABORTRETRYIGNORE | MB_ICONERROR, "Error", mrIgnore},
        {mtConfirmation, {mbYes, mbNo}, IDNO, MB_YESNO | MB_ICONQUESTION, "Confirm", mrNo},
        {mtWarning, {mbOK}, IDOK, MB_OK | MB_ICONWARNING, "Warning", mrOk},
        {mtInformation, {mbOK, mbCancel}, IDCANCEL, MB_OKCANCEL | MB_ICONINFORMATION, "Information", mrCancel},
    };
    // clang-format on
    for (const auto& row : rows) {
        SCOPED_TRACE(row.caption);
        // The answer has to be scripted before MessageDlg, which returns only once its box is
        // answered.
        sim::ScriptMessageBoxes({row.answer});
        EXPECT_EQ(MessageDlg("Text", row.type, row.buttons, 0), row.result);
        const auto shown = sim::MessageBoxesShown();
        // Earlier rows showed boxes too, so a count of one means the record holds this row's box
        // alone.
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].text, "Text");
        EXPECT_EQ(shown[0].caption, row.caption);
        EXPECT_EQ(shown[0].type, row.box);
    }
}

}  // namespace
