// String lists and INI files on the machine's C: drive, and the file
// operations of the library.
#include <gtest/gtest.h>

#include "vcl/canvas.h"
#include "vcl/inifiles.h"
#include "vcl/ioutils.h"
#include "vcl_fixture.h"
#include "windows.h"

namespace {

using VclFiles = vcltest::UserProcess;

TEST_F(VclFiles, AStringListSavesAndLoadsItsLines) {
    TStringList s;
    s.Add("a=1");
    s.Add("\xc3\xa4");
    s.SaveToFile(WindowsPath("list.txt"));
    // Every line gets a CRLF, the last one too, and the UTF-8 bytes go out without a byte order
    // mark.
    EXPECT_EQ(ReadHostFile("list.txt"), "a=1\r\n\xc3\xa4\r\n");
    // A byte order mark, a bare LF and an unfinished last line: loading drops the mark, and Text
    // gives both lines a CRLF.
    WriteHostFile("bom.txt", "\xEF\xBB\xBFone\ntwo");
    TStringList t;
    t.LoadFromFile(WindowsPath("bom.txt"));
    EXPECT_EQ(t.Text(), "one\r\ntwo\r\n");
    try {
        t.LoadFromFile(WindowsPath("missing.txt"));
        ADD_FAILURE();
    } catch (const EFOpenError& e) {
        EXPECT_EQ(e.Message, "Cannot open file \"C:\\Data\\missing.txt\"");
    }
    EXPECT_THROW(s.SaveToFile("C:\\NoFolder\\x.txt"), EFCreateError);
    EXPECT_THROW(s.SaveToFile("D:\\x.txt"), EFCreateError);
}

TEST_F(VclFiles, AnIniFileIsWrittenAsTheLibraryWritesIt) {
    {
        TMemIniFile ini(WindowsPath("setup.kvx"));
        ini.WriteString("Nixora K4 Setup\\Status", "KEY", "65");
        ini.WriteInteger("Nixora K4 Setup\\Status", "Count", -3);
        ini.WriteBool("General", "bDiag", true);
        ini.WriteFloat("General", "Gain", 1.5);
        ini.WriteString("nixora k4 setup\\status", "key", "66");  // the same entry: its line takes this name
        // The writes above change the copy in memory; this call puts it on the disk, so it has to
        // come before the host file is read.
        ini.UpdateFile();
    }
    // Sections and entries keep the order of their first writing, a blank line closes each
    // section, and true is stored as 1. The differently spelled section added no second header.
    EXPECT_EQ(ReadHostFile("setup.kvx"),
              "[Nixora K4 Setup\\Status]\r\nkey=66\r\nCount=-3\r\n\r\n[General]\r\nbDiag=1\r\nGain=1.5\r\n\r\n");
    TMemIniFile again(WindowsPath("setup.kvx"));
    EXPECT_EQ(again.ReadInteger("NIXORA K4 SETUP\\STATUS", "key", 0), 66);
    EXPECT_TRUE(again.ReadBool("General", "bDiag", false));
    EXPECT_EQ(again.ReadFloat("General", "Gain", 0), 1.5);
    EXPECT_EQ(again.ReadString("General", "missing", "dflt"), "dflt");
}

TEST_F(VclFiles, AnIniFileReadsWhatOtherProgramsWrite) {
    WriteHostFile(
        "other.ini",
        "; comment\r\nstray=before any section\r\n[ First ]\r\n  a = 1 \r\n\r\nb=0x1F\r\nc=$10\r\nd=x\r\n[Empty]\r\n"
        "[first]\r\ne=yes=no\r\n");
    TMemIniFile ini(WindowsPath("other.ini"));
    TStringList sections;
    ini.ReadSections(sections);
    // Spaces around a section name are dropped, and the later [first] joins First instead of being
    // listed again.
    EXPECT_EQ(sections.Text(), "First\r\nEmpty\r\n");
    EXPECT_EQ(ini.ReadString("first", "a", ""), "1");
    // Both hexadecimal prefixes are understood: 0x1F is 31 and $10 is 16. Text that is no number,
    // such as x, gives the caller's default.
    EXPECT_EQ(ini.ReadInteger("First", "b", 0), 31);
    EXPECT_EQ(ini.ReadInteger("First", "c", 0), 16);
    EXPECT_EQ(ini.ReadInteger("First", "d", 7), 7);
    // The first equals sign ends the name; later ones belong to the value.
    EXPECT_EQ(ini.ReadString("First", "e", ""), "yes=no");
    EXPECT_FALSE(ini.SectionExists("Empty"));  // a section exists when it has an entry
    EXPECT_TRUE(ini.SectionExists("FIRST"));
    EXPECT_TRUE(ini.ValueExists("First", "E"));
    TStringList values;
    ini.ReadSectionValues("First", values);
    // The comment and the stray line appear nowhere, and e follows d although it stood under the
    // second header.
    EXPECT_EQ(values.Text(), "a=1\r\nb=0x1F\r\nc=$10\r\nd=x\r\ne=yes=no\r\n");
    ini.DeleteKey("First", "b");
    EXPECT_FALSE(ini.ValueExists("First", "b"));
    ini.EraseSection("first");
    EXPECT_FALSE(ini.SectionExists("First"));
}

TEST_F(VclFiles, ReplacingAFileTakesTheNewOneInOneStep) {
    WriteHostFile("old.kvx", "old");
    WriteHostFile("new.tmp", "new");
    // The source comes first and the file to be replaced second; the source is gone afterwards.
    TFile::Replace(WindowsPath("new.tmp"), WindowsPath("old.kvx"));
    EXPECT_EQ(ReadHostFile("old.kvx"), "new");
    EXPECT_FALSE(FileExists(WindowsPath("new.tmp")));
    // The source was used up by the first call. The failure must leave the target with its
    // content.
    EXPECT_THROW(TFile::Replace(WindowsPath("new.tmp"), WindowsPath("old.kvx")), EInOutError);
    EXPECT_EQ(ReadHostFile("old.kvx"), "new");
    WriteHostFile("a.tmp", "a");
    EXPECT_THROW(TFile::Move(WindowsPath("a.tmp"), WindowsPath("old.kvx")), EInOutError);  // no replacing
    TFile::Move(WindowsPath("a.tmp"), WindowsPath("b.kvx"));
    EXPECT_TRUE(FileExists(WindowsPath("b.kvx")));
    EXPECT_TRUE(DeleteFile(WindowsPath("b.kvx")));
    // Deleting a file that is already gone is reported by the return value, not by an exception.
    EXPECT_FALSE(DeleteFile(WindowsPath("b.kvx")));
    EXPECT_TRUE(DirectoryExists("C:\\Data"));
    EXPECT_FALSE(FileExists("C:\\Data"));
}

// The library's files are the process's files: a file another program holds
// open without sharing writes, or a read-only one, is not overwritten,
// replaced or deleted behind its back.
TEST_F(VclFiles, OpenAndReadOnlyFilesAreLeftAsTheyAre) {
    WriteHostFile("held.txt", "held");
    WriteHostFile("locked.txt", "locked");
    WriteHostFile("new.tmp", "new");
    TStringList s;
    s.Add("x");
    // Sharing reads alone keeps others from writing to or deleting the file until the handle is
    // closed.
    HANDLE held = CreateFileW(u"C:\\Data\\held.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetFileAttributesW(u"C:\\Data\\locked.txt", FILE_ATTRIBUTE_READONLY));
    // Four ways to change a file are tried on both, so an open handle and a read-only attribute
    // must stop the same operations.
    for (const char* name : {"held.txt", "locked.txt"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(s.SaveToFile(WindowsPath(name)), EFCreateError);
        EXPECT_THROW(TBitmap(2, 2).SaveToPNG(WindowsPath(name)), EFCreateError);
        // The source was written above, so the refusal has to come from the target and not from a
        // missing file.
        EXPECT_THROW(TFile::Replace(WindowsPath("new.tmp"), WindowsPath(name)), EInOutError);
        EXPECT_FALSE(DeleteFile(WindowsPath(name)));
    }
    EXPECT_EQ(ReadHostFile("held.txt"), "held");
    EXPECT_EQ(ReadHostFile("locked.txt"), "locked");
    TStringList t;
    t.LoadFromFile(WindowsPath("held.txt"));  // reading shares with the reader
    EXPECT_EQ(t.Text(), "held\r\n");
    // With the handle closed the sharing limit ends, and the save that was refused before goes
    // through.
    CloseHandle(held);
    s.SaveToFile(WindowsPath("held.txt"));
    EXPECT_EQ(ReadHostFile("held.txt"), "x\r\n");
}

}  // namespace
