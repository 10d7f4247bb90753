// Holders of an owned pointer that is not counted.
#pragma once

class KyrVltBaseAutoPtr
{
protected:
    KyrVltBaseAutoPtr() noexcept : m_ptr(nullptr) {}
    explicit KyrVltBaseAutoPtr(void* p) noexcept : m_ptr(p) {}
    KyrVltBaseAutoPtr(const KyrVltBaseAutoPtr&) = delete;
    KyrVltBaseAutoPtr& operator=(const KyrVltBaseAutoPtr&) = delete;
    ~KyrVltBaseAutoPtr() = default;

    // Hands the pointer to the caller, who then owns it.
    void* _GiveBack() noexcept
    {
        void* p = m_ptr;
        m_ptr = nullptr;
        return p;
    }
    // The field's address, for a function to fill; the holder must be empty.
    void** _GetPPV() noexcept;
    // The pointer, which must not be null.
    void* _SafeRef() const noexcept;

    void* m_ptr;
};

// Owns one T, deleted with the holder.
template <class T> class KyrVltAutoPtr : public KyrVltBaseAutoPtr
{
public:
    KyrVltAutoPtr() noexcept = default;
    explicit KyrVltAutoPtr(T* p) noexcept : KyrVltBaseAutoPtr(p) {}
    KyrVltAutoPtr(KyrVltAutoPtr&& other) noexcept : KyrVltBaseAutoPtr(other._GiveBack()) {}
    KyrVltAutoPtr& operator=(KyrVltAutoPtr&& other) noexcept
    {
        if (this != &other) Reset(other.GiveBack());
        return *this;
    }
    ~KyrVltAutoPtr() { delete static_cast<T*>(m_ptr); }

    // Deletes the owned object and owns p instead.
    void Reset(T* p = nullptr) noexcept
    {
        T* old = static_cast<T*>(m_ptr);
        m_ptr = p;
        delete old;
    }
    T* Get() const noexcept { return static_cast<T*>(m_ptr); }
    T* GiveBack() noexcept { return static_cast<T*>(_GiveBack()); }
    T** GetPPV() noexcept { return reinterpret_cast<T**>(_GetPPV()); }
    T* SafeRef() const noexcept { return static_cast<T*>(_SafeRef()); }
    T* operator->() const noexcept { return SafeRef(); }
    T& operator*() const noexcept { return *SafeRef(); }
    bool operator!() const noexcept { return m_ptr == nullptr; }
    explicit operator bool() const noexcept { return m_ptr != nullptr; }
};
