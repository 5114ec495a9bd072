#pragma once
// Named values, the locked fixed-capacity lists that carry them and the action record.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "velt/memory.h"

// Base of every element that LSTRef lists share. The count says how many lists hold it;
// an object with count 0 belongs to whoever built it. Nothing here deletes the object.
class WObjReferenciable {
public:
    WObjReferenciable() = default;
    WObjReferenciable(const WObjReferenciable&) : refCount(0) {}
    WObjReferenciable& operator=(const WObjReferenciable&) { return *this; }
    virtual ~WObjReferenciable() = default;

    void AddRef() { refCount.fetch_add(1, std::memory_order_relaxed); }
    int Release() { return static_cast<int16_t>(refCount.fetch_sub(1, std::memory_order_acq_rel) - 1); }
    int RefCount() const { return refCount.load(std::memory_order_acquire); }

private:
    std::atomic<int16_t> refCount{0};
};

// Copies a name into a 64-byte field, cutting it to 63 characters.
inline void CopyName(char (&dst)[64], const char* src) {
    if (!src) src = "";
    size_t n = strnlen(src, sizeof dst - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

class PARAMETER : public WObjReferenciable {
public:
    char name[64];
    char* data = nullptr;
    int type = 0;    // 0 text, 1 raw bytes, 2..5 bytes held as encoded text of that kind
    int length = 0;  // bytes in data; a text counts its terminating NUL

    PARAMETER() { name[0] = '\0'; }
    PARAMETER(const char* aName, const char* text) {
        CopyName(name, aName);
        if (!text) text = "";
        length = static_cast<int>(strlen(text)) + 1;
        data = static_cast<char*>(ServerAlloc(length));
        memcpy(data, text, length);
    }
    PARAMETER(const char* aName, const void* bytes, int len) : type(1) {
        CopyName(name, aName);
        Take(bytes, len);
    }
    PARAMETER(const PARAMETER& o) : WObjReferenciable() {
        CopyName(name, o.name);
        type = o.type;
        Take(o.data, o.length);
    }
    PARAMETER& operator=(const PARAMETER& o) {
        if (this == &o) return *this;
        CopyName(name, o.name);
        type = o.type;
        Free();
        Take(o.data, o.length);
        return *this;
    }
    ~PARAMETER() override { Free(); }

    bool IsBinary() const { return type != 0; }

    // Replaces the value with a buffer that came from ServerAlloc (ownership passes over).
    void Adopt(char* buffer, int len) {
        Free();
        data = buffer;
        length = len;
    }

private:
    void Take(const void* src, int len) {
        length = len > 0 ? len : 0;
        data = nullptr;
        if (length > 0) {
            data = static_cast<char*>(ServerAlloc(length));
            if (src) memcpy(data, src, length);
        }
    }
    void Free() {
        if (data) ServerFree(data);
        data = nullptr;
    }
};

// Fixed-capacity list of T pointers with its own (recursive) lock. The list owns what it
// holds: an element taken out is deleted, always after the lock has been released.
// The list satisfies BasicLockable, so a caller can hold its lock across several calls.
template <class T, int N>
class LST {
public:
    LST() = default;
    LST(const LST&) = delete;
    LST& operator=(const LST&) = delete;
    virtual ~LST() { DeleteAll(); }

    // Appends p; returns false (and leaves p to the caller) when the list is full.
    bool Add(T* p) {
        std::lock_guard<std::recursive_mutex> g(mtx);
        if (count >= N) return false;
        items[count++] = p;
        return true;
    }
    void Remove(T* p) {
        bool found = false;
        {
            std::lock_guard<std::recursive_mutex> g(mtx);
            for (int i = 0; i < count; ++i) {
                if (items[i] != p) continue;
                for (int j = i; j < count - 1; ++j) items[j] = items[j + 1];
                items[--count] = nullptr;
                found = true;
                break;
            }
        }
        if (found) delete p;
    }
    // Takes p out without deleting it; returns whether it was there.
    bool Detach(T* p) {
        std::lock_guard<std::recursive_mutex> g(mtx);
        for (int i = 0; i < count; ++i) {
            if (items[i] != p) continue;
            for (int j = i; j < count - 1; ++j) items[j] = items[j + 1];
            items[--count] = nullptr;
            return true;
        }
        return false;
    }
    void DeleteAll() {
        T* taken[N];
        int n = 0;
        {
            std::lock_guard<std::recursive_mutex> g(mtx);
            while (count > 0) {
                taken[n++] = items[--count];
                items[count] = nullptr;
            }
        }
        for (int i = 0; i < n; ++i) delete taken[i];
    }
    int Count() const {
        std::lock_guard<std::recursive_mutex> g(mtx);
        return count;
    }
    T* Get(int i) const {
        std::lock_guard<std::recursive_mutex> g(mtx);
        return (i >= 0 && i < count) ? items[i] : nullptr;
    }
    // The first element pred accepts (nullptr when none), looked for under one hold of the
    // lock.
    template <class Pred>
    T* FindIf(Pred pred) const {
        std::lock_guard<std::recursive_mutex> g(mtx);
        for (int i = 0; i < count; ++i)
            if (items[i] && pred(items[i])) return items[i];
        return nullptr;
    }
    static constexpr int Capacity() { return N; }

    void lock() const { mtx.lock(); }
    void unlock() const { mtx.unlock(); }

protected:
    T* items[N] = {};
    int count = 0;
    mutable std::recursive_mutex mtx;
};

// List that shares its elements by reference count. Adding an element nobody holds yet
// stores a heap copy; adding one already held by a list shares it.
template <class T, int N>
class LSTRef : public LST<WObjReferenciable, N> {
    using Base = LST<WObjReferenciable, N>;

public:
    LSTRef() = default;
    LSTRef(const LSTRef&) = delete;
    ~LSTRef() override { Clear(); }

    // Returns false when the list is full: then nothing is copied, shared or appended.
    bool Add(T* p) {
        std::lock_guard<std::recursive_mutex> g(this->mtx);
        if (this->count >= N) return false;
        T* e = p;
        if (p->RefCount() == 0) {
            e = new T();
            *e = *p;
        }
        e->AddRef();
        this->items[this->count++] = e;
        return true;
    }
    void Clear() {
        std::lock_guard<std::recursive_mutex> g(this->mtx);
        while (this->count > 0) {
            WObjReferenciable* e = this->items[--this->count];
            this->items[this->count] = nullptr;
            if (e->Release() == 0) delete e;
        }
    }
    LSTRef& operator=(const LSTRef& src) {
        if (this == &src) return *this;
        Clear();
        std::lock_guard<std::recursive_mutex> g(this->mtx);
        for (int i = 0; i < src.count; ++i) {
            this->items[i] = src.items[i];
            this->items[i]->AddRef();
        }
        this->count = src.count;
        return *this;
    }
    T* Get(int i) const { return static_cast<T*>(Base::Get(i)); }
    // Finds the first element whose name matches (for lists of named elements).
    T* Find(const char* name) const {
        std::lock_guard<std::recursive_mutex> g(this->mtx);
        for (int i = 0; i < this->count; ++i) {
            T* e = static_cast<T*>(this->items[i]);
            if (strcmp(e->name, name) == 0) return e;
        }
        return nullptr;
    }

private:
    // Elements of a sharing list are released, never deleted outright.
    using Base::DeleteAll;
    using Base::Detach;
    using Base::Remove;
};

typedef LSTRef<PARAMETER, 40> VECTOR_PARAMETERS;

struct ACTION {
    char name[64];
    VECTOR_PARAMETERS params;

    ACTION() { name[0] = '\0'; }
    ACTION(const char* aName, VECTOR_PARAMETERS& list) {
        CopyName(name, aName);
        params = list;
    }
    ACTION(const ACTION&) = delete;
    ACTION& operator=(const ACTION&) = delete;
    ~ACTION() { params.Clear(); }
};
