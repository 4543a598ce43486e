// Registries of the provider's live objects. A provider, key or hash handle
// is the address of its object, so a handle is valid exactly when its value
// is an element of the matching registry; the registry also owns its
// objects: taking one out deletes it through its virtual destructor.
//
// There is no lock here: every walk and change happens under the device lock
// (CGlobalMutexLock), which every provider entry point and the device
// object's list functions hold. The one exception is the manager's
// delegation server, which runs every request (and every look at its
// object table) under a lock of its own, one thread at a time (a request
// whose call waits in a PIN dialog leaves it while the dialog is up: the
// dialog uses the token's handle and the configuration, none of the
// registries), and holds the device lock too for a request that may reach
// a token; one that cannot runs without it, also while another process
// holds it. Such a
// request touches only the container, key and hash registries, which in
// the manager nothing but the server uses, never the device registry,
// which the manager's other threads change under the device lock. Lists
// are short (a process holds a few contexts, keys, hashes and tokens), so
// they are searched linearly.
//
// T is a pointer to a class with a virtual destructor. The registry knows
// nothing else of its elements: lookups by name, container or serial number
// take a predicate or a projection from the caller, so the services here
// never depend on the objects that sit above them.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstring>
#include <new>
#include <concepts>
#include <type_traits>

// Set by a library's DllMain when the process ends (DLL_PROCESS_DETACH with
// pvReserved set), before the C runtime runs the library's static
// destructors: its registries then leave their objects to the system. The
// process's other threads ended wherever they were, maybe holding the
// trace's lock, which the objects' destructors take (a trace line, a token
// closed), and the end of the process would wait for it for ever. Each
// module has its own copy; written and read on the thread that runs the
// process's end, under the loader lock.
inline bool g_bRegistriesLeftAtExit = false;

template <typename T>
  requires std::is_pointer_v<T> && std::has_virtual_destructor_v<std::remove_pointer_t<T>>
class VectorData {
 public:
  VectorData() = default;
  virtual ~VectorData() {
    if (!g_bRegistriesLeftAtExit) Clear();
  }
  VectorData(const VectorData&) = delete;
  VectorData& operator=(const VectorData&) = delete;

  DWORD Count() const { return m_dwCount; }

  // Appends at the tail. The caller adds only objects it has just created,
  // so there is no duplicate check. False when out of memory: the element
  // is not registered then, and still belongs to the caller.
  bool Add(T pElement) {
    Node* pNode = new (std::nothrow) Node{pElement, nullptr};
    if (pNode == nullptr) {
      return false;
    }
    Node** ppLink = &m_pHead;
    while (*ppLink != nullptr) {
      ppLink = &(*ppLink)->pNext;
    }
    *ppLink = pNode;
    ++m_dwCount;
    return true;
  }

  bool Contains(const void* pvElement) const { return pvElement != nullptr && FindNode(pvElement) != nullptr; }

  // The registered object whose address is this handle value, or null: the
  // check every operation makes before it touches an object. A value of
  // another kind, null or a destroyed object's address finds nothing.
  T Find(ULONG_PTR uHandle) const {
    const Node* pNode = uHandle != 0 ? FindNode(reinterpret_cast<const void*>(uHandle)) : nullptr;
    return pNode != nullptr ? pNode->pElement : nullptr;
  }

  // Unlinks and deletes the element; nothing happens when it is not
  // registered.
  void Remove(const void* pvElement) {
    for (Node** ppLink = &m_pHead; *ppLink != nullptr; ppLink = &(*ppLink)->pNext) {
      Node* pNode = *ppLink;
      if (static_cast<const void*>(pNode->pElement) == pvElement) {
        *ppLink = pNode->pNext;
        --m_dwCount;
        delete pNode->pElement;
        delete pNode;
        return;
      }
    }
  }

  // Unlinks and deletes every element for which pred(element) is true, in
  // list order; returns how many went. Used to drop the key and hash objects
  // of a context that is released, so that none outlives its owner.
  template <typename Pred>
  DWORD RemoveIf(Pred pred) {
    DWORD dwRemoved = 0;
    Node** ppLink = &m_pHead;
    while (*ppLink != nullptr) {
      Node* pNode = *ppLink;
      if (pred(static_cast<const std::remove_pointer_t<T>*>(pNode->pElement))) {
        *ppLink = pNode->pNext;
        --m_dwCount;
        ++dwRemoved;
        delete pNode->pElement;
        delete pNode;
      } else {
        ppLink = &pNode->pNext;
      }
    }
    return dwRemoved;
  }

  // Deletes every element from head to tail.
  void Clear() {
    while (m_pHead != nullptr) {
      Node* pNode = m_pHead;
      m_pHead = pNode->pNext;
      delete pNode->pElement;
      delete pNode;
    }
    m_dwCount = 0;
  }

  // Calls fn(element) for each element in list order.
  template <typename Fn>
  void ForEach(Fn fn) const {
    for (const Node* pNode = m_pHead; pNode != nullptr; pNode = pNode->pNext) {
      fn(pNode->pElement);
    }
  }

  // The first element for which pred(element) is true, in list order, or
  // null.
  template <typename Pred>
  T FindIf(Pred pred) const {
    for (const Node* pNode = m_pHead; pNode != nullptr; pNode = pNode->pNext) {
      if (pred(static_cast<const std::remove_pointer_t<T>*>(pNode->pElement))) {
        return pNode->pElement;
      }
    }
    return nullptr;
  }

  // A new[] array of every element in list order (allocated also when there
  // is none; release it with delete[]). Returns the count; 0 with a null
  // array when out of memory.
  DWORD GetAll(T** ppElements) const {
    *ppElements = new (std::nothrow) T[m_dwCount == 0 ? 1 : m_dwCount]{};
    if (*ppElements == nullptr) {
      return 0;
    }
    DWORD dwIndex = 0;
    for (const Node* pNode = m_pHead; pNode != nullptr; pNode = pNode->pNext) {
      (*ppElements)[dwIndex++] = pNode->pElement;
    }
    return dwIndex;
  }

  // new[] copies of name(element) (a NUL-terminated string, or null for an
  // empty one) for every element in list order, in a new[] array; release
  // each string, then the array, with delete[]. With no element the array is
  // null and the count 0; out of memory gives the same.
  template <typename Name>
    requires std::is_invocable_r_v<LPCSTR, Name, const std::remove_pointer_t<T>*>
  DWORD GetAllNames(LPSTR** pppszNames, Name name) const {
    *pppszNames = nullptr;
    if (m_dwCount == 0) {
      return 0;
    }
    LPSTR* ppszNames = new (std::nothrow) LPSTR[m_dwCount]{};
    if (ppszNames == nullptr) {
      return 0;
    }
    DWORD dwIndex = 0;
    for (const Node* pNode = m_pHead; pNode != nullptr; pNode = pNode->pNext, ++dwIndex) {
      LPCSTR pszSerial = name(static_cast<const std::remove_pointer_t<T>*>(pNode->pElement));
      const size_t cch = pszSerial != nullptr ? std::strlen(pszSerial) : 0;
      ppszNames[dwIndex] = new (std::nothrow) char[cch + 1];
      if (ppszNames[dwIndex] == nullptr) {
        for (DWORD i = 0; i < dwIndex; ++i) {
          delete[] ppszNames[i];
        }
        delete[] ppszNames;
        return 0;
      }
      if (cch != 0) {
        std::memcpy(ppszNames[dwIndex], pszSerial, cch);
      }
      ppszNames[dwIndex][cch] = '\0';
    }
    *pppszNames = ppszNames;
    return dwIndex;
  }

 private:
  struct Node {
    T pElement;
    Node* pNext;
  };

  const Node* FindNode(const void* pvElement) const {
    for (const Node* pNode = m_pHead; pNode != nullptr; pNode = pNode->pNext) {
      if (static_cast<const void*>(pNode->pElement) == pvElement) {
        return pNode;
      }
    }
    return nullptr;
  }

  DWORD m_dwCount = 0;
  Node* m_pHead = nullptr;
};
