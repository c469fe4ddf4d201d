#pragma once
// The library's base classes (Delphi's Classes): persistent objects,
// components with owner, name and tag, pointer and object lists, string
// lists, the stream errors, the shift state and shortcut codes, and the
// hidden utility windows that receive messages for non-visual objects.
#include <cstdint>
#include <functional>
#include <vector>

#include "vcl/rtti.h"
#include "vcl/sets.h"
#include "vcl/sysutils.h"
#include "windows.h"

// The library exports what it declares here.
#pragma GCC visibility push(default)

class EStreamError : public Exception {
public:
    using Exception::Exception;
};
// A file stream could not open its file ("Cannot open file \"%s\"").
class EFOpenError : public EStreamError {
public:
    using EStreamError::EStreamError;
};
// A file could not be created or written ("Cannot create file \"%s\"").
class EFCreateError : public EStreamError {
public:
    using EStreamError::EStreamError;
};
// An index outside a list ("List index out of bounds (%d)"), or an
// operation a sorted list does not allow.
class EListError : public Exception {
public:
    using Exception::Exception;
};
class EStringListError : public EListError {
public:
    using EListError::EListError;
};
// A component name that is taken among its owner's components.
class EComponentError : public Exception {
public:
    using Exception::Exception;
};

// An object that can copy another's state (Assign); by default it cannot
// and raises EConvertError "Cannot assign a %s to a %s".
class TPersistent : public TObject {
    VCL_CLASS(TPersistent, TObject)
    virtual void Assign(const TPersistent* source);

protected:
    virtual void AssignTo(TPersistent* dest) const;
};

// A component belongs to its owner, which frees it with itself. Names are
// unique among an owner's components (without regard to case); an empty
// name is no name.
class TComponent : public TPersistent {
    VCL_CLASS(TComponent, TPersistent)
    explicit TComponent(TComponent* owner);
    ~TComponent() override;

    TComponent* Owner() const { return owner_; }
    const String& Name() const { return name_; }
    void SetName(const String& name);
    intptr_t Tag = 0;

    int ComponentCount() const { return int(components_.size()); }
    TComponent* Components(int index) const;
    TComponent* FindComponent(const String& name) const;
    int ComponentIndex() const;
    void InsertComponent(TComponent* component);
    void RemoveComponent(TComponent* component);
    // The owner frees its components in reverse order of insertion.
    void DestroyComponents();
    // Run just before the object is freed by Free or by its owner, while all
    // of it is still there (OnDestroy handlers run here).
    virtual void BeforeDestruction() {}
    // BeforeDestruction, then delete.
    void Free();

private:
    TComponent* owner_ = nullptr;
    String name_;
    std::vector<TComponent*> components_;
};

// A list of untyped pointers.
class TList : public TObject {
    VCL_CLASS(TList, TObject)
    TList() = default;
    ~TList() override;

    int Count() const { return int(items_.size()); }
    void* Items(int index) const;
    void SetItem(int index, void* item);
    int Add(void* item);
    void Insert(int index, void* item);
    void Delete(int index);
    int Remove(void* item);  // the index it had, or -1
    int IndexOf(const void* item) const;
    void* Extract(void* item);  // removed without being freed
    virtual void Clear();

protected:
    enum class TListNotification { lnAdded, lnExtracted, lnDeleted };
    virtual void Notify(void* item, TListNotification action);

private:
    void CheckIndex(int index, bool end_allowed) const;
    std::vector<void*> items_;
};

// A list of objects that frees them when they leave it (unless
// OwnsObjects is off, or they are extracted).
class TObjectList : public TList {
    VCL_CLASS(TObjectList, TList)
    explicit TObjectList(bool owns_objects = true) : OwnsObjects(owns_objects) {}
    ~TObjectList() override;

    TObject* Items(int index) const { return static_cast<TObject*>(TList::Items(index)); }
    int Add(TObject* item) { return TList::Add(item); }
    bool OwnsObjects;

protected:
    void Notify(void* item, TListNotification action) override;
};

enum TDuplicates { dupIgnore, dupAccept, dupError };

// Lines of text, each with an object; "name=value" lines are reached by
// name. Text joins the lines with "\r\n" (and ends with one); setting it
// splits at "\r\n", "\r" or "\n".
class TStrings : public TPersistent {
    VCL_CLASS(TStrings, TPersistent)
    virtual int Count() const = 0;
    virtual String Strings(int index) const = 0;
    virtual void SetStrings(int index, const String& text) = 0;
    virtual TObject* Objects(int index) const = 0;
    virtual void SetObjects(int index, TObject* object) = 0;
    virtual void Insert(int index, const String& text) = 0;
    virtual void Delete(int index) = 0;
    virtual void Clear() = 0;
    virtual int IndexOf(const String& text) const;
    virtual int Add(const String& text);
    int AddObject(const String& text, TObject* object);
    void AddStrings(const TStrings& other);
    void Assign(const TPersistent* source) override;

    // The part before the first '=' of line `index` ("" without one), and
    // the part after it.
    String Names(int index) const;
    String ValueFromIndex(int index) const;
    int IndexOfName(const String& name) const;
    // The value of the first line with that name ("" when there is none);
    // setting "" removes the line, setting another value changes or adds it.
    String Values(const String& name) const;
    void SetValues(const String& name, const String& value);

    String Text() const;
    void SetText(const String& text);
    // The whole file as UTF-8 (a byte-order mark is skipped); EFOpenError
    // when it cannot be read, EFCreateError when it cannot be written.
    void LoadFromFile(const String& file_name);
    void SaveToFile(const String& file_name) const;

    bool CaseSensitive() const { return case_sensitive_; }
    virtual void SetCaseSensitive(bool value) { case_sensitive_ = value; }

protected:
    int CompareStrings(const String& a, const String& b) const;

private:
    bool case_sensitive_ = false;
};

class TStringList : public TStrings {
    VCL_CLASS(TStringList, TStrings)
    TStringList() = default;
    ~TStringList() override;

    int Count() const override { return int(items_.size()); }
    String Strings(int index) const override;
    void SetStrings(int index, const String& text) override;
    TObject* Objects(int index) const override;
    void SetObjects(int index, TObject* object) override;
    void Insert(int index, const String& text) override;
    void Delete(int index) override;
    void Clear() override;
    int Add(const String& text) override;
    int IndexOf(const String& text) const override;

    // A sorted list keeps its lines in order (CompareText, or CompareStr
    // when case-sensitive); Insert and SetStrings raise on it.
    bool Sorted() const { return sorted_; }
    void SetSorted(bool value);
    void SetCaseSensitive(bool value) override;
    TDuplicates Duplicates = dupIgnore;
    // True with the index of `text`, or false with where it would go.
    bool Find(const String& text, int& index) const;
    void Sort();
    // Free the objects of the lines when they leave the list.
    bool OwnsObjects = false;

private:
    struct Item {
        String text;
        TObject* object = nullptr;
    };
    void CheckIndex(int index, bool end_allowed) const;
    std::vector<Item> items_;
    bool sorted_ = false;
};

// The modifier keys and mouse buttons held during an input event.
enum TShiftStateItem : uint8_t { ssShift, ssAlt, ssCtrl, ssLeft, ssRight, ssMiddle, ssDouble };
using TShiftState = TSet<TShiftStateItem>;

// A menu shortcut: the virtual key in the low byte, plus the modifiers.
using TShortCut = uint16_t;
constexpr TShortCut scNone = 0;
constexpr TShortCut scShift = 0x2000;
constexpr TShortCut scCtrl = 0x4000;
constexpr TShortCut scAlt = 0x8000;

// A window message as a window method receives it; the method sets Result.
struct TMessage {
    UINT Msg;
    WPARAM WParam;
    LPARAM LParam;
    LRESULT Result;
};
using TWndMethod = std::function<void(TMessage& Message)>;

// A hidden window of the calling thread (a message-only window: it is not
// on the desktop and FindWindow does not see it) whose messages, once it is
// made, go to `Method`; what the method does not handle it passes to
// DefWindowProcW itself. Null when the window cannot be made.
// DeallocateHWnd destroys it (on the same thread, not from inside its own
// method); the method is released with the window's WM_NCDESTROY.
HWND AllocateHWnd(TWndMethod Method);
void DeallocateHWnd(HWND Wnd);

#pragma GCC visibility pop
