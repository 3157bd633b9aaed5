#pragma once
// Owning handles for what the GTK shell gets from GLib, GIO and WebKit with
// a reference or an allocation of its own: the handle lets go of it when it
// goes out of scope, so no early return can leak it or free it twice.
#include <glib-object.h>

#include <string>
#include <utility>

namespace pelorin {

// Holds one T* and calls `Free` on it when done. Move-only.
template <class T, auto Free>
class Owned {
 public:
  Owned() = default;
  // Takes over the reference or allocation `p` came with.
  explicit Owned(T* p) : p_(p) {}
  Owned(Owned&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Owned& operator=(Owned&& other) noexcept {
    reset(std::exchange(other.p_, nullptr));
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { reset(); }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

  // Hands the value back to the caller, who now owns it.
  T* release() { return std::exchange(p_, nullptr); }
  void reset(T* p = nullptr) {
    if (T* old = std::exchange(p_, p)) Free(old);
  }
  // For a C out-parameter (GError** and the like): frees what is held and
  // lets the callee fill in a new value.
  T** out() {
    reset();
    return &p_;
  }

 private:
  T* p_ = nullptr;
};

// A GObject (or any type derived from one): g_object_unref when done.
template <class T>
using GObjectPtr = Owned<T, g_object_unref>;

// Takes a new reference to `p`, which the caller keeps its own.
template <class T>
GObjectPtr<T> add_ref(T* p) {
  return GObjectPtr<T>(static_cast<T*>(g_object_ref(p)));
}

using GBytesPtr = Owned<GBytes, g_bytes_unref>;
using GErrorPtr = Owned<GError, g_error_free>;
using GVariantPtr = Owned<GVariant, g_variant_unref>;
using GUriPtr = Owned<GUri, g_uri_unref>;
using GCharPtr = Owned<gchar, g_free>;

// The message of an error, or `fallback` when there is none.
inline const char* message_of(const GErrorPtr& error, const char* fallback) {
  return error && error->message ? error->message : fallback;
}

// The string's bytes without a copy.
inline GBytesPtr bytes_of(std::string text) {
  auto* owned = new std::string(std::move(text));
  return GBytesPtr(g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned));
}

}  // namespace pelorin
