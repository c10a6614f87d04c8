#pragma once
// A doubly linked list whose links live inside the listed objects, so linking and unlinking
// never allocate. T derives from IntrusiveList<T, ID>::Node once per ID, so one object can sit
// in lists of different IDs at the same time. The list never owns its nodes and locks nothing:
// its owner guards it. A node must be unlinked before its object is destroyed.

#include <cstddef>

namespace ostrel {
namespace util {

template <typename T, int ID = 0>
class IntrusiveList {
 public:
  // The links of one object in lists of this ID.
  struct Node {
    virtual ~Node() = default;

    T* prev = nullptr;    // null at the head
    T* next = nullptr;    // null at the tail
    bool inList = false;  // true while linked in a list of this ID
  };

  // Visits a node; returning false stops a walk.
  struct Callback {
    virtual ~Callback() = default;
    virtual bool operator()(T* node) = 0;
  };

  // Accepts every node and does nothing with it.
  struct DefaultCallback : Callback {
    bool operator()(T*) override { return true; }
  };

  IntrusiveList() = default;
  IntrusiveList(const IntrusiveList&) = delete;
  IntrusiveList& operator=(const IntrusiveList&) = delete;

  T* front() const { return head; }
  T* back() const { return tail; }
  std::size_t size() const { return count; }
  bool empty() const { return count == 0; }

  // A null node or one already linked in a list of this ID is left alone.
  void push_back(T* node) {
    if (node == nullptr || NodeOf(node)->inList) return;
    Node* links = NodeOf(node);
    links->prev = tail;
    links->next = nullptr;
    if (tail != nullptr) {
      NodeOf(tail)->next = node;
    } else {
      head = node;
    }
    tail = node;
    links->inList = true;
    ++count;
  }

  // The same rule as push_back; links at the head.
  void push_front(T* node) {
    if (node == nullptr || NodeOf(node)->inList) return;
    Node* links = NodeOf(node);
    links->prev = nullptr;
    links->next = head;
    if (head != nullptr) {
      NodeOf(head)->prev = node;
    } else {
      tail = node;
    }
    head = node;
    links->inList = true;
    ++count;
  }

  // The unlinked head, or null when the list is empty.
  T* pop_front() {
    if (count == 0 || head == nullptr) return nullptr;
    T* node = head;
    erase(node);
    return node;
  }

  // Unlinks a linked node; a node that is not linked is left alone. The node must be linked
  // in this list, not in another list of the same ID.
  void erase(T* node) {
    if (node == nullptr || !NodeOf(node)->inList) return;
    Node* links = NodeOf(node);
    if (links->prev != nullptr) {
      NodeOf(links->prev)->next = links->next;
    } else {
      head = links->next;
    }
    if (links->next != nullptr) {
      NodeOf(links->next)->prev = links->prev;
    } else {
      tail = links->prev;
    }
    links->prev = nullptr;
    links->next = nullptr;
    links->inList = false;
    --count;
  }

  // Visits the nodes from head to tail until the callback returns false. The next node is read
  // before the callback runs, so the callback may unlink the node it is given.
  template <typename F>
  void for_each(F&& callback) const {
    for (T* node = head; node != nullptr;) {
      T* next = NodeOf(node)->next;
      if (!callback(node)) return;
      node = next;
    }
  }

  // Unlinks every node from the head on and hands each to the callback, which decides what
  // becomes of it.
  template <typename F>
  void clear(F&& callback) {
    while (T* node = pop_front()) callback(node);
  }
  void clear() { clear(DefaultCallback()); }

 private:
  static Node* NodeOf(T* node) { return static_cast<Node*>(node); }

  T* head = nullptr;
  T* tail = nullptr;
  std::size_t count = 0;
};

}  // namespace util
}  // namespace ostrel
