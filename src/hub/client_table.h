// The hub's clients by descriptor, in descriptor order, in one array: the loop
// walks all of them several times a character on a big bus, and a walk down an
// array costs a fraction of one down a tree.
#ifndef RS485_HUB_CLIENT_TABLE_H
#define RS485_HUB_CLIENT_TABLE_H

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "hub/client.h"

namespace rs485::bus {

class ClientTable {
 public:
  using Entry = std::pair<int, std::unique_ptr<Client>>;
  using iterator = std::vector<Entry>::iterator;
  using const_iterator = std::vector<Entry>::const_iterator;

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }

  iterator find(int fd) {
    auto it = lower(fd);
    return it != entries_.end() && it->first == fd ? it : entries_.end();
  }
  const_iterator find(int fd) const { return const_cast<ClientTable*>(this)->find(fd); }
  bool count(int fd) const { return find(fd) != end(); }
  // Iterators (not the clients) are invalid after these.
  void insert(int fd, std::unique_ptr<Client> c) {
    auto it = lower(fd);
    if (it != entries_.end() && it->first == fd) {
      it->second = std::move(c);
    } else {
      entries_.emplace(it, fd, std::move(c));
    }
  }
  void erase(int fd) {
    if (auto it = find(fd); it != entries_.end()) entries_.erase(it);
  }

 private:
  iterator lower(int fd) {
    return std::lower_bound(entries_.begin(), entries_.end(), fd,
                            [](const Entry& e, int want) { return e.first < want; });
  }

  std::vector<Entry> entries_;
};

}  // namespace rs485::bus

#endif
