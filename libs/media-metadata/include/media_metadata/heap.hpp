// An owning pointer with value semantics, for records too large to sit inline in a union.
#pragma once

#include <memory>
#include <utility>

#include "common/record_decl.hpp"

namespace media_metadata::metadata {

template <class T>
class Heap {
 public:
  Heap() : p_(std::make_unique<T>()) {}
  Heap(T v) : p_(std::make_unique<T>(std::move(v))) {}
  Heap(const Heap& o) : p_(std::make_unique<T>(*o.p_)) {}
  Heap(Heap&&) noexcept = default;
  Heap& operator=(const Heap& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Heap& operator=(Heap&&) noexcept = default;

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

 private:
  std::unique_ptr<T> p_;  // never null, except after a move
};

}  // namespace media_metadata::metadata

template <class T>
struct common::Codec<media_metadata::metadata::Heap<T>> {
  static void write(std::string& out, const media_metadata::metadata::Heap<T>& v) { Codec<T>::write(out, *v); }
  static ReadResult read(const json::Value& v, media_metadata::metadata::Heap<T>& out) { return Codec<T>::read(v, *out); }
  static typedesc::TypeRef describe(typedesc::Registry& reg) { return Codec<T>::describe(reg); }
};
