#pragma once
// One owner for a C library reference: a GObject, GBytes, GError, a boxed type such
// as WebKitScriptMessageReply, an EVP_* handle. The holder drops the reference with
// the library's own free function when it goes, so that no early return leaks one
// and no path drops one twice. Locals that never leave their scope may use
// g_autoptr/g_autofree instead.

#include <utility>

#include <glib-object.h>

namespace ovrel {

// `Free` is the function that drops the reference (g_object_unref, g_bytes_unref,
// g_error_free, webkit_script_message_reply_unref, EVP_PKEY_free, ...).
template <class T, auto Free> class Ref {
public:
    Ref() = default;
    // Takes over a reference the caller owns (a "transfer full" result).
    explicit Ref(T* owned)
        : m_ptr(owned)
    {
    }
    Ref(Ref&& other) noexcept
        : m_ptr(std::exchange(other.m_ptr, nullptr))
    {
    }
    Ref& operator=(Ref&& other) noexcept
    {
        if (this != &other)
            reset(std::exchange(other.m_ptr, nullptr));
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { reset(); }

    T* get() const { return m_ptr; }
    T* operator->() const { return m_ptr; }
    explicit operator bool() const { return m_ptr != nullptr; }

    // Drops the held reference and holds `owned` instead.
    void reset(T* owned = nullptr)
    {
        if (T* old = std::exchange(m_ptr, owned))
            Free(old);
    }
    // Gives the reference up to the caller, who then owns it.
    [[nodiscard]] T* release() { return std::exchange(m_ptr, nullptr); }
    // For an out parameter that hands back an owned reference (GError** and the like):
    // drops what is held and lets the callee fill the holder.
    T** out()
    {
        reset();
        return &m_ptr;
    }

private:
    T* m_ptr = nullptr;
};

template <class T> using GObjectRef = Ref<T, g_object_unref>;
using GBytesRef = Ref<GBytes, g_bytes_unref>;
using GErrorRef = Ref<GError, g_error_free>;
using GHashTableRef = Ref<GHashTable, g_hash_table_unref>;
using GVariantRef = Ref<GVariant, g_variant_unref>;
using GMainContextRef = Ref<GMainContext, g_main_context_unref>;
// Only the reference: a source attached to a context still needs g_source_destroy
// before it goes, wherever the code means to detach it.
using GSourceRef = Ref<GSource, g_source_unref>;

// Takes a new reference to a borrowed GObject ("transfer none").
template <class T> GObjectRef<T> ref_object(T* borrowed)
{
    return GObjectRef<T>(borrowed ? static_cast<T*>(g_object_ref(borrowed)) : nullptr);
}

} // namespace ovrel
