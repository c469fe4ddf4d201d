// Persistent objects, components, lists and string lists (vcl/classes.h).
#include "vcl/classes.h"

#include <algorithm>

#include "disk.h"
#include "vcl/format.h"

// Implements component ownership, pointer lists and string lists on top of a two-sided copy
// protocol. Assign on the target turns to AssignTo on the source, so either class can supply a
// conversion, and the base versions throw when neither does. A component owns those inserted into
// it and frees them with itself. TList reports items coming and going through Notify, which
// TObjectList uses to free what is deleted. TStrings builds names, values, text and files on calls
// such as Strings, Insert and Delete, while TStringList stores the lines and can keep them sorted
// for binary search.
TClass TPersistent::ClassInfo() {
    static const TTypeInfo& info = TClassDecl<TPersistent>("TPersistent", TObject::ClassInfo()).Build();
    return &info;
}

// The source does the copying, so a class can support new targets by overriding AssignTo alone. A
// null source has no class to name, so the error says "nil" in its place.
void TPersistent::Assign(const TPersistent* source) {
    if (source) {
        source->AssignTo(this);
        return;
    }
    throw EConvertError(Format("Cannot assign a %s to a %s", "nil", ClassName()));
}

// The last stop of a copy, reached when no override knew the other class. dest is read for its
// class name and must not be null.
void TPersistent::AssignTo(TPersistent* dest) const {
    throw EConvertError(Format("Cannot assign a %s to a %s", ClassName(), dest->ClassName()));
}

// --- components ---------------------------------------------------------------

TClass TComponent::ClassInfo() {
    static const TTypeInfo& info = TClassDecl<TComponent>("TComponent", TPersistent::ClassInfo())
                                       .Property("Name", mvPublished, &TComponent::Name, &TComponent::SetName)
                                       .Field("Tag", mvPublished, &TComponent::Tag)
                                       .Build();
    return &info;
}

TComponent::TComponent(TComponent* owner) {
    if (owner) owner->InsertComponent(this);
}

TComponent::~TComponent() {
    // Owned components go first; then this one leaves its owner's list, or the owner would later
    // delete it a second time.
    DestroyComponents();
    if (owner_) owner_->RemoveComponent(this);
}

void TComponent::SetName(const String& name) {
    if (name == name_) return;
    if (owner_ && !name.empty()) {
        TComponent* other = owner_->FindComponent(name);
        // The search ignores case and can find this very component, so changing "edit1" to "Edit1"
        // has to pass. Empty names skip the test: several components may go unnamed under one
        // owner.
        if (other && other != this) throw EComponentError(Format("A component named %s already exists", name));
    }
    name_ = name;
}

TComponent* TComponent::Components(int index) const {
    if (index < 0 || index >= ComponentCount()) throw EListError(Format("List index out of bounds (%d)", index));
    return components_[size_t(index)];
}

// Looks only at directly owned components, not at what those own. An empty name finds nothing,
// since it would otherwise match the first unnamed component.
TComponent* TComponent::FindComponent(const String& name) const {
    if (name.empty()) return nullptr;
    for (TComponent* c : components_)
        if (SameText(c->name_, name)) return c;
    return nullptr;
}

int TComponent::ComponentIndex() const {
    if (!owner_) return -1;
    const auto& list = owner_->components_;
    const auto it = std::find(list.begin(), list.end(), this);
    return it == list.end() ? -1 : int(it - list.begin());
}

void TComponent::InsertComponent(TComponent* component) {
    // Tested before the old owner lets go, so a name clash throws with the component still where
    // it was.
    if (!component->name_.empty() && FindComponent(component->name_))
        throw EComponentError(Format("A component named %s already exists", component->name_));
    // A component has one owner at a time; left in two lists, it would be deleted twice.
    if (component->owner_) component->owner_->RemoveComponent(component);
    components_.push_back(component);
    component->owner_ = this;
}

// Gives up ownership without freeing. A component that is not in the list is left as it is, owner_
// included.
void TComponent::RemoveComponent(TComponent* component) {
    const auto it = std::find(components_.begin(), components_.end(), component);
    if (it == components_.end()) return;
    components_.erase(it);
    component->owner_ = nullptr;
}

void TComponent::DestroyComponents() {
    // Newest first. The list is read again each round because a component's destructor may take
    // others out of it.
    while (!components_.empty()) {
        TComponent* last = components_.back();
        // Taken out before the delete, so the component's own destructor finds no owner and does
        // not come back to change this list.
        RemoveComponent(last);
        last->BeforeDestruction();
        delete last;
    }
}

// The object must have been made with new, and no pointer to it may be used after this returns.
void TComponent::Free() {
    BeforeDestruction();
    delete this;
}

// --- lists --------------------------------------------------------------------

TClass TList::ClassInfo() {
    static const TTypeInfo& info = TClassDecl<TList>("TList", TObject::ClassInfo()).Build();
    return &info;
}

TList::~TList() {
    // The derived class's Notify is gone by now: a TObjectList clears itself.
    items_.clear();
}

// With three items, indexes 0 to 2 pass; 3 passes only with end_allowed, which Insert needs in
// order to append.
void TList::CheckIndex(int index, bool end_allowed) const {
    if (index < 0 || index > Count() || (index == Count() && !end_allowed))
        throw EListError(Format("List index out of bounds (%d)", index));
}

void* TList::Items(int index) const {
    CheckIndex(index, false);
    return items_[size_t(index)];
}

void TList::SetItem(int index, void* item) {
    CheckIndex(index, false);
    void* old = items_[size_t(index)];
    items_[size_t(index)] = item;
    // Putting the same pointer back gives no notice; otherwise a TObjectList would delete the
    // object it has just stored. On a real change the new item is already in place when the old
    // one is reported.
    if (old != item) {
        if (old) Notify(old, TListNotification::lnDeleted);
        if (item) Notify(item, TListNotification::lnAdded);
    }
}

int TList::Add(void* item) {
    items_.push_back(item);
    if (item) Notify(item, TListNotification::lnAdded);
    return Count() - 1;
}

void TList::Insert(int index, void* item) {
    CheckIndex(index, true);
    items_.insert(items_.begin() + index, item);
    if (item) Notify(item, TListNotification::lnAdded);
}

void TList::Delete(int index) {
    CheckIndex(index, false);
    void* item = items_[size_t(index)];
    // Erased before the notice, because Notify may delete the object and the list should not hold
    // a dead pointer meanwhile. Null entries go without a notice.
    items_.erase(items_.begin() + index);
    if (item) Notify(item, TListNotification::lnDeleted);
}

// Takes out the first match only and returns the index it had, or -1 if it was not there.
int TList::Remove(void* item) {
    const int index = IndexOf(item);
    if (index >= 0) Delete(index);
    return index;
}

int TList::IndexOf(const void* item) const {
    const auto it = std::find(items_.begin(), items_.end(), item);
    return it == items_.end() ? -1 : int(it - items_.begin());
}

// Hands the item back to the caller. The notice is lnExtracted, not lnDeleted, so a TObjectList
// does not free it and the caller becomes responsible for it. Null means it was not found.
void* TList::Extract(void* item) {
    const int index = IndexOf(item);
    if (index < 0) return nullptr;
    items_.erase(items_.begin() + index);
    Notify(item, TListNotification::lnExtracted);
    return item;
}

// Goes through Delete so that each non-null item is reported, and works from the end so that no
// remaining item has to shift.
void TList::Clear() {
    while (Count() > 0) Delete(Count() - 1);
}

void TList::Notify(void*, TListNotification) {}

TClass TObjectList::ClassInfo() {
    static const TTypeInfo& info = TClassDecl<TObjectList>("TObjectList", TList::ClassInfo()).Build();
    return &info;
}

TObjectList::~TObjectList() { Clear(); }

// Items are cast from void* straight to TObject*, so an owning list must be given pointers that
// were TObject* when they became void*; the address of another base would be misread.
void TObjectList::Notify(void* item, TListNotification action) {
    if (OwnsObjects && action == TListNotification::lnDeleted) delete static_cast<TObject*>(item);
}

// --- string lists -------------------------------------------------------------

TClass TStrings::ClassInfo() {
    static const TTypeInfo& info = TClassDecl<TStrings>("TStrings", TPersistent::ClassInfo()).Build();
    return &info;
}

// Lookup by line, lookup by name and sorting all compare here, so they agree on whether case
// counts.
int TStrings::CompareStrings(const String& a, const String& b) const {
    return case_sensitive_ ? CompareStr(a, b) : CompareText(a, b);
}

int TStrings::IndexOf(const String& text) const {
    for (int i = 0; i < Count(); ++i)
        if (CompareStrings(Strings(i), text) == 0) return i;
    return -1;
}

int TStrings::Add(const String& text) {
    const int index = Count();
    Insert(index, text);
    return index;
}

int TStrings::AddObject(const String& text, TObject* object) {
    // A sorted list may put the line anywhere, so the object goes to the index Add returned, not
    // to the last one.
    const int index = Add(text);
    SetObjects(index, object);
    return index;
}

void TStrings::AddStrings(const TStrings& other) {
    for (int i = 0; i < other.Count(); ++i) AddObject(other.Strings(i), other.Objects(i));
}

// Another string list replaces the lines and objects held here; the object pointers themselves are
// copied, not what they point to. Any other source goes to the base, where its AssignTo gets a
// chance.
void TStrings::Assign(const TPersistent* source) {
    if (const auto* strings = dynamic_cast<const TStrings*>(source)) {
        Clear();
        AddStrings(*strings);
        return;
    }
    TPersistent::Assign(source);
}

String TStrings::Names(int index) const {
    const String line = Strings(index);
    const size_t at = line.find('=');
    return at == String::npos ? String() : line.substr(0, at);
}

// Splits at the first "=", so "a=b=c" has the name "a" and the value "b=c". A line without "="
// gives an empty string here and in Names.
String TStrings::ValueFromIndex(int index) const {
    const String line = Strings(index);
    const size_t at = line.find('=');
    return at == String::npos ? String() : line.substr(at + 1);
}

// Lines without "=" are passed over, even when the whole line equals the name. With repeated names
// the first one wins.
int TStrings::IndexOfName(const String& name) const {
    for (int i = 0; i < Count(); ++i) {
        const String line = Strings(i);
        const size_t at = line.find('=');
        if (at != String::npos && CompareStrings(line.substr(0, at), name) == 0) return i;
    }
    return -1;
}

// A missing name and a line such as "a=" both give an empty string; IndexOfName tells them apart.
String TStrings::Values(const String& name) const {
    const int index = IndexOfName(name);
    return index < 0 ? String() : ValueFromIndex(index);
}

// Setting an empty value deletes the name's line, or does nothing if there is none, so "name=" is
// not stored from here.
void TStrings::SetValues(const String& name, const String& value) {
    const int index = IndexOfName(name);
    if (value.empty()) {
        if (index >= 0) Delete(index);
        return;
    }
    if (index >= 0)
        SetStrings(index, name + "=" + value);
    else
        Add(name + "=" + value);
}

String TStrings::Text() const {
    String text;
    for (int i = 0; i < Count(); ++i) text += Strings(i) + "\r\n";
    return text;
}

// Accepts CR LF, a lone CR or a lone LF as a line end. "a\r\n\r\nb" gives "a", an empty line and
// "b". A break at the very end adds no further line, so what Text writes, with a break after each
// line, reads back with the same count.
void TStrings::SetText(const String& text) {
    Clear();
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == String::npos) end = text.size();
        Add(text.substr(start, end - start));
        start = end;
        if (start < text.size() && text[start] == '\r') ++start;
        if (start < text.size() && text[start] == '\n') ++start;
    }
}

void TStrings::LoadFromFile(const String& file_name) {
    // The file is read before SetText clears the list, so a failed load leaves the lines as they
    // were.
    auto bytes = sim::vcl::ReadWholeFile(file_name);
    if (!bytes) throw EFOpenError(Format("Cannot open file \"%s\"", file_name));
    // Drops the UTF-8 byte order mark, which would otherwise become part of the first line. A file
    // shorter than three bytes simply compares unequal.
    if (bytes->compare(0, 3, "\xEF\xBB\xBF") == 0) bytes->erase(0, 3);
    SetText(*bytes);
}

void TStrings::SaveToFile(const String& file_name) const {
    if (!sim::vcl::WriteWholeFile(file_name, Text()))
        throw EFCreateError(Format("Cannot create file \"%s\"", file_name));
}

TClass TStringList::ClassInfo() {
    static const TTypeInfo& info = TClassDecl<TStringList>("TStringList", TStrings::ClassInfo()).Build();
    return &info;
}

TStringList::~TStringList() { Clear(); }

void TStringList::CheckIndex(int index, bool end_allowed) const {
    if (index < 0 || index > Count() || (index == Count() && !end_allowed))
        throw EStringListError(Format("List index out of bounds (%d)", index));
}

String TStringList::Strings(int index) const {
    CheckIndex(index, false);
    return items_[size_t(index)].text;
}

void TStringList::SetStrings(int index, const String& text) {
    // New text in place could break the order that Find relies on.
    if (sorted_) throw EStringListError("Operation not allowed on sorted list");
    CheckIndex(index, false);
    items_[size_t(index)].text = text;
}

TObject* TStringList::Objects(int index) const {
    CheckIndex(index, false);
    return items_[size_t(index)].object;
}

// Allowed on a sorted list too, since the order depends on the text alone.
void TStringList::SetObjects(int index, TObject* object) {
    CheckIndex(index, false);
    items_[size_t(index)].object = object;
}

void TStringList::Insert(int index, const String& text) {
    // The caller's position could be out of order; Add works out the right one for a sorted list.
    if (sorted_) throw EStringListError("Operation not allowed on sorted list");
    CheckIndex(index, true);
    items_.insert(items_.begin() + index, Item{text, nullptr});
}

void TStringList::Delete(int index) {
    CheckIndex(index, false);
    TObject* object = items_[size_t(index)].object;
    items_.erase(items_.begin() + index);
    // The line is already gone when its object is deleted. Deleting null does nothing, so lines
    // without an object need no test.
    if (OwnsObjects) delete object;
}

void TStringList::Clear() {
    if (OwnsObjects)
        for (auto& item : items_) delete item.object;
    items_.clear();
}

int TStringList::Add(const String& text) {
    if (!sorted_) {
        items_.push_back(Item{text, nullptr});
        return Count() - 1;
    }
    int index = 0;
    // Find sets index even when it finds nothing: in "a", "c" a search for "b" gives 1, which is
    // where the line is then inserted.
    if (Find(text, index)) {
        // dupIgnore returns the line already there and adds nothing. A setting other than
        // dupIgnore and dupError lets the duplicate in, ahead of its equals.
        if (Duplicates == dupIgnore) return index;
        if (Duplicates == dupError) throw EStringListError("String list does not allow duplicates");
    }
    items_.insert(items_.begin() + index, Item{text, nullptr});
    return index;
}

int TStringList::IndexOf(const String& text) const {
    if (!sorted_) return TStrings::IndexOf(text);
    int index = 0;
    return Find(text, index) ? index : -1;
}

// Needs the lines in CompareStrings order. A match does not stop the search but moves high below
// it, so index ends on the first of several equals: in "a", "b", "b", "c" a search for "b" meets
// index 1, then 0, and ends with low at 1.
bool TStringList::Find(const String& text, int& index) const {
    // Binary search for the first line not below `text`.
    int low = 0, high = Count() - 1;
    bool found = false;
    while (low <= high) {
        const int middle = (low + high) / 2;
        const int c = CompareStrings(items_[size_t(middle)].text, text);
        if (c < 0) {
            low = middle + 1;
        } else {
            high = middle - 1;
            if (c == 0) found = true;
        }
    }
    index = low;
    return found;
}

void TStringList::Sort() {
    // A stable sort keeps lines that compare equal, such as "b" and "B" when case is ignored, in
    // the order they had.
    std::stable_sort(items_.begin(), items_.end(),
                     [this](const Item& a, const Item& b) { return CompareStrings(a.text, b.text) < 0; });
}

void TStringList::SetSorted(bool value) {
    // Sorts once when switched on; from then on Add keeps the order. Switching off leaves the
    // lines where they are.
    if (value && !sorted_) Sort();
    sorted_ = value;
}

void TStringList::SetCaseSensitive(bool value) {
    // The flag is set before sorting because Sort compares by it; lines left in the old order
    // would mislead the binary search.
    TStrings::SetCaseSensitive(value);
    if (sorted_) Sort();
}
