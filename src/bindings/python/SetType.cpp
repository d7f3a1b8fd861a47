// The Python type "Set": a persistent set read and changed like a Python set.
// Elements are kept by their stable hash; results of `|` and `copy` live in the
// set's own prefix, those of `&`, `-` and `^` in the current one.
//
// Python iterables are read before any prefix lock is taken: reading them runs
// Python code, which may commit the very prefix being changed (a commit waits for
// every holder of the prefix's lock, this thread included).
#include "bindings/python/HashCollectionTypes.hpp"

#include "bindings/python/ModuleFunctions.hpp"
#include "bindings/python/PyApi.hpp"
#include "bindings/python/PyTypes.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "core/utils/Exceptions.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/Workspace.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vln::python
{

    using object_model::Set;

    namespace
    {
        // Message of the TypeError raised when an operand of the algebra cannot be iterated;
        // symmetricDifferenceOf raises it as an InputException instead.
        constexpr const char *NOT_ITERABLE = "argument must be a sequence or set";

        // A plain cast with no type check; every caller here applies it to self, to a set it has
        // just made, or after SetObject_Check.
        SetObject *asSet(PyObject *object) { return reinterpret_cast<SetObject *>(object); }

        // The write path: the fixture (closed prefix refused), its lock (read-only
        // refused) for the whole operation, the core set through the modifying access.
        template <typename F> auto writeSet(PyObject *self, F &&body)
        {
            swine_ptr<Fixture> fixture = asSet(self)->ext().getFixture();
            // The lock lives until body returns, so each writeSet call is a separate hold; callers
            // that loop take it once per element.
            FixtureLock lock(fixture);
            // modifyExt is reached only with the lock held, and the body's return value is passed
            // through, as removeOne does with set.remove.
            return body(asSet(self)->modifyExt());
        }

        // Everything an iterator yields; an iteration error is left pending.
        std::vector<PyRef> drain(PyObject *iterator)
        {
            std::vector<PyRef> items;
            // PyIter_Next gives null both at the end and on an error, so the loop stops on either
            // and the caller must check PyErr_Occurred.
            while (PyRef item{PyIter_Next(iterator)}) {
                items.push_back(std::move(item));
            }
            return items;
        }

        // The items of an iterable, or none with `message` raised as a TypeError
        // when it cannot be iterated (an error of the iteration itself stays).
        std::optional<std::vector<PyRef>> itemsOf(PyObject *iterable, const char *message)
        {
            PyRef iterator(PyObject_GetIter(iterable));
            if (!iterator) {
                // With no message, PyObject_GetIter's own TypeError is left as raised; elementsOf
                // depends on this.
                if (message) {
                    PyErr_SetString(PyExc_TypeError, message);
                }
                return std::nullopt;
            }
            std::vector<PyRef> items = drain(iterator.get());
            // Items read before an iteration error are dropped together with the vector.
            if (PyErr_Occurred()) {
                return std::nullopt;
            }
            return items;
        }

        // An operand tested once per element: a one-shot iterable (an iterator or
        // a generator) is read into a list first, since each membership test would
        // consume it; anything else is used as it is. Null with an error pending
        // when reading fails.
        PyRef reusable(PyObject *operand)
        {
            // A persistent set, and anything without tp_iternext such as a list, a tuple or a
            // Python set, can be tested repeatedly and is borrowed; only an iterator is copied, so
            // a generator yielding 1 and 2 becomes the list [1, 2].
            if (SetObject_Check(operand) || !PyIter_Check(operand)) {
                return PyRef::borrow(operand);
            }
            return PyRef(PySequence_List(operand));
        }

        // The elements of a persistent set, loaded.
        std::optional<std::vector<PyRef>> elementsOf(PyObject *set) { return itemsOf(set, nullptr); }

        // Adds values as the set's prefix holds them (enum values translated),
        // with their hashes. False with an error pending when one cannot be
        // hashed (those before it stay added).
        bool addAll(PyObject *self, const std::vector<PyRef> &values)
        {
            // Keys are made against self's prefix, so each value is hashed the way that prefix
            // stores it.
            const swine_ptr<Fixture> fixture = asSet(self)->ext().getFixture();
            for (const PyRef &value : values) {
                // Hashing a value can run Python code, and no prefix lock is held here, because
                // the previous append's writeSet has already returned.
                const std::optional<CollectionKey> key = collectionKey(fixture, value.get(), KeyUse::store);
                if (!key) {
                    return false;
                }
                // The lock covers only this one append.
                writeSet(self, [&](Set &set) { return set.append(key->hash, key->key.get()); });
            }
            return true;
        }

        // Membership in a persistent set: 1, 0, -1 with an error pending. An enum
        // value the set's prefix lacks is absent.
        int setHas(PyObject *self, PyObject *value)
        {
            const Set &set = asSet(self)->ext();
            // With lookup use, a missing key with no pending error means the value cannot be in
            // the set, so 0 is returned rather than -1.
            const std::optional<CollectionKey> key = collectionKey(set.getFixture(), value, KeyUse::lookup);
            if (!key) {
                return PyErr_Occurred() ? -1 : 0;
            }
            return set.has(key->hash, key->key.get()) ? 1 : 0;
        }

        PyObject *enterNew(const swine_ptr<Fixture> &fixture, PyRef &object)
        {
            // The new wrapper is registered in the prefix's language cache under the core set's
            // address; then its reference passes to the caller.
            fixture->getLangCache().add(asSet(object.get())->ext().getAddress(), object.get());
            return object.release();
        }

        PyRef newSetIn(const swine_ptr<Fixture> &fixture)
        {
            // SetObject_new allocates through tp_alloc, giving a blank wrapper that makeNew fills
            // below.
            PyRef object(reinterpret_cast<PyObject *>(SetObject_new()));
            if (!object) {
                // The Python error from the allocation is cleared and replaced by an
                // InternalException, so only one failure is reported.
                PyErr_Clear();
                THROWF(InternalException) << "Failed to create new set";
            }
            {
                FixtureLock lock(fixture);
                // onUpdated is called under the same lock as makeNew, before the set is created in
                // the prefix.
                fixture->onUpdated();
                asSet(object.get())->makeNew(fixture);
            }
            // enterNew releases ownership and the new PyRef takes it back, so the caller holds
            // exactly one owned reference.
            return PyRef(enterNew(fixture, object));
        }

        // Results of &, - and ^ are made here, in the workspace's current prefix, whatever prefix
        // self is in.
        PyRef newSetInCurrent() { return newSetIn(PyWorkspace::instance().getWorkspace().getCurrentFixture()); }

        PyRef copyOf(PyObject *self)
        {
            const Set &source = asSet(self)->ext();
            // The copy is made in the source's prefix; insertAll runs under the copy's lock only,
            // reading the source through its const access.
            PyRef result = newSetIn(source.getFixture());
            writeSet(result.get(), [&](Set &set) {
                set.insertAll(source);
                return 0;
            });
            return result;
        }

        Py_ssize_t sizeOf(PyObject *self)
        {
            const Set &set = asSet(self)->ext();
            // tryRefreshOnAccess runs on the set's prefix before the size is read.
            set.getFixture()->tryRefreshOnAccess();
            return Py_ssize_t(set.size());
        }

        // The length of a persistent set or, by Python's protocol, of anything else.
        Py_ssize_t lengthOf(PyObject *object) { return SetObject_Check(object) ? sizeOf(object) : PyObject_Size(object); }

        // Whether every element of `self` is in `other`: 1, 0, -1 with an error pending.
        int isSubset(PyObject *self, PyObject *other)
        {
            // An empty set is a subset of anything, so `other` is never read: on an empty set,
            // issubset(5) returns True.
            if (sizeOf(self) == 0) {
                return 1;
            }
            auto elements = elementsOf(self);
            if (!elements) {
                return -1;
            }
            // Any other iterable is read once: its hashable elements go into a
            // Python set, the rest are compared one by one.
            PyRef container = PyRef::borrow(other);
            // A persistent set, a Python set or a frozenset answers membership directly and is
            // used as it is.
            if (!SetObject_Check(other) && !PyAnySet_Check(other)) {
                PyRef list(PySequence_List(other));
                if (!list) {
                    return -1;
                }
                // Hashable elements go into a frozenset so that each test is a hash lookup; [1, 2,
                // 2] becomes frozenset({1, 2}).
                container = PyRef(PyFrozenSet_New(list.get()));
                if (!container) {
                    // Only a TypeError, raised for an unhashable element as in [[1], 2], falls
                    // back to the list, whose membership is tested element by element; any other
                    // error is passed on.
                    if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
                        return -1;
                    }
                    PyErr_Clear();
                    container = std::move(list);
                }
            }
            for (const PyRef &element : *elements) {
                // Before testing a non-persistent container, collectionContains turns each element
                // into its hashable form; the first miss or error ends the loop.
                const int found = collectionContains(container.get(), element.get());
                if (found <= 0) {
                    return found;
                }
            }
            return 1;
        }

        // Whether every element of `other` is in `self`.
        int isSuperset(PyObject *self, PyObject *other)
        {
            if (SetObject_Check(other)) {
                // With two persistent sets, the superset test is the subset test with the operands
                // swapped.
                return isSubset(other, self);
            }
            // The length comes first: an object without one, such as a generator, fails here with
            // Python's TypeError, and an empty one gives True without being read.
            const Py_ssize_t length = PyObject_Size(other);
            if (length < 0) {
                return -1;
            }
            if (length == 0) {
                return 1;
            }
            // Items are read in full before any lookup in self.
            auto items = itemsOf(other, NOT_ITERABLE);
            if (!items) {
                return -1;
            }
            for (const PyRef &item : *items) {
                const int found = setHas(self, item.get());
                if (found <= 0) {
                    return found;
                }
            }
            return 1;
        }

        int isDisjoint(PyObject *self, PyObject *other)
        {
            // With a persistent other, self is the side that is read and each of its elements is
            // looked up in other; a shared element or an error ends the test.
            if (SetObject_Check(other)) {
                auto elements = elementsOf(self);
                if (!elements) {
                    return -1;
                }
                for (const PyRef &element : *elements) {
                    const int found = setHas(other, element.get());
                    if (found != 0) {
                        return found < 0 ? -1 : 0;
                    }
                }
                return 1;
            }
            // An empty self shares nothing, so other is checked neither for a length nor for
            // iterability.
            if (sizeOf(self) == 0) {
                return 1;
            }
            const Py_ssize_t length = PyObject_Size(other);
            if (length < 0) {
                return -1;
            }
            if (length == 0) {
                return 1;
            }
            auto items = itemsOf(other, NOT_ITERABLE);
            if (!items) {
                return -1;
            }
            for (const PyRef &item : *items) {
                const int found = setHas(self, item.get());
                // found is 1 for a shared element, which gives 0 (not disjoint), or -1 with an
                // error pending.
                if (found != 0) {
                    return found < 0 ? -1 : 0;
                }
            }
            return 1;
        }

        // Every element of `iterable` is in `collection`: 1, 0, -1.
        int hasAllElements(PyObject *collection, PyObject *iterable)
        {
            // Unlike in the algebra, a value that cannot be iterated here raises an
            // InputException, with its TypeError cleared.
            PyRef iterator(PyObject_GetIter(iterable));
            if (!iterator) {
                PyErr_Clear();
                THROWF(InputException) << "argument must be an iterable";
            }
            const std::vector<PyRef> items = drain(iterator.get());
            if (PyErr_Occurred()) {
                return -1;
            }
            for (const PyRef &item : items) {
                // Equality calls this with self as the collection, so each item of the other set
                // is looked up in self.
                const int found = collectionContains(collection, item.get());
                if (found <= 0) {
                    return found;
                }
            }
            return 1;
        }

        // Adds to `result` the elements of `left` missing from `right` and, when
        // symmetric, those of `right` missing from `left`.
        bool differenceInto(PyObject *result, PyObject *left, PyObject *right, bool symmetric)
        {
            // Left is read whole before any test, so a one-shot left operand is consumed only
            // once.
            auto left_items = itemsOf(left, NOT_ITERABLE);
            if (!left_items) {
                return false;
            }
            std::vector<PyRef> kept;
            for (const PyRef &item : *left_items) {
                // Against a persistent right the test is a key lookup, otherwise Python
                // containment; left {1, 2, 3} with right [2] keeps 1 and 3.
                const int found = collectionContains(right, item.get());
                if (found < 0) {
                    return false;
                }
                if (found == 0) {
                    kept.push_back(item);
                }
            }
            if (symmetric) {
                // Right comes through reusable, so a generator is already a list and can be read
                // whole here; its own iteration error is left as raised. For {1, 2} ^ [2, 3], the
                // left pass keeps 1 and this pass keeps 3.
                auto right_items = itemsOf(right, nullptr);
                if (!right_items) {
                    return false;
                }
                for (const PyRef &item : *right_items) {
                    const int found = collectionContains(left, item.get());
                    if (found < 0) {
                        return false;
                    }
                    if (found == 0) {
                        kept.push_back(item);
                    }
                }
            }
            // Nothing is added until both passes finish, so a failed read or test leaves result
            // empty.
            return addAll(result, kept);
        }

        // Turns the 1, 0 or -1 of the tests into True, False, or a null return with the error
        // pending.
        PyObject *boolResult(int value)
        {
            if (value < 0) {
                return nullptr;
            }
            return PyBool_FromLong(value);
        }

        // --- the algebra ---

        PyObject *unionOf(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            // The union starts as a copy in self's prefix, unlike the other results, which are
            // made in the current prefix.
            PyRef result = copyOf(self);
            for (Py_ssize_t i = 0; i < nargs; ++i) {
                // A persistent operand is merged by insertAll instead of being read through Python
                // iteration.
                if (SetObject_Check(args[i])) {
                    const Set &other = asSet(args[i])->ext();
                    writeSet(result.get(), [&](Set &set) {
                        set.insertAll(other);
                        return 0;
                    });
                    continue;
                }
                auto items = itemsOf(args[i], NOT_ITERABLE);
                if (!items || !addAll(result.get(), *items)) {
                    // Returning drops result, so a partly built union is never handed out.
                    return nullptr;
                }
            }
            return result.release();
        }

        PyObject *intersectionOf(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            PyRef running = PyRef::borrow(self);
            for (Py_ssize_t i = 0; i < nargs; ++i) {
                // Iterability is probed first, so a non-iterable operand raises the NOT_ITERABLE
                // TypeError; the probe iterator is released at once without being advanced.
                PyRef iterator(PyObject_GetIter(args[i]));
                if (!iterator) {
                    PyErr_SetString(PyExc_TypeError, NOT_ITERABLE);
                    return nullptr;
                }
                iterator.reset();
                const PyRef operand = reusable(args[i]);
                if (!operand) {
                    return nullptr;
                }
                // Each step makes a new set in the current prefix holding the running elements
                // found in the operand; s & a & b builds two sets and drops the first when the
                // second replaces it.
                PyRef next = newSetInCurrent();
                // running is self at the first step and the previous step's set after that, so the
                // elements read are always the ones still left.
                auto elements = elementsOf(running.get());
                if (!elements) {
                    return nullptr;
                }
                std::vector<PyRef> kept;
                for (const PyRef &element : *elements) {
                    const int found = collectionContains(operand.get(), element.get());
                    if (found < 0) {
                        return nullptr;
                    }
                    if (found) {
                        kept.push_back(element);
                    }
                }
                if (!addAll(next.get(), kept)) {
                    return nullptr;
                }
                running = std::move(next);
            }
            return running.release();
        }

        PyObject *differenceOf(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            PyRef running = PyRef::borrow(self);
            for (Py_ssize_t i = 0; i < nargs; ++i) {
                const PyRef operand = reusable(args[i]);
                if (!operand) {
                    return nullptr;
                }
                // Each step keeps the running elements missing from the operand, in a new set in
                // the current prefix.
                PyRef next = newSetInCurrent();
                if (!differenceInto(next.get(), running.get(), operand.get(), false)) {
                    if (!PyErr_Occurred()) {
                        PyErr_SetString(PyExc_TypeError, NOT_ITERABLE);
                    }
                    return nullptr;
                }
                running = std::move(next);
            }
            return running.release();
        }

        PyObject *symmetricDifferenceOf(PyObject *self, PyObject *other)
        {
            // Refused before anything is read, whatever the set holds.
            PyRef iterator(PyObject_GetIter(other));
            // The refusal is an InputException rather than a TypeError, and it comes before
            // reusable runs or any set is made.
            if (!iterator) {
                PyErr_Clear();
                THROWF(InputException) << NOT_ITERABLE;
            }
            iterator.reset();
            const PyRef operand = reusable(other);
            if (!operand) {
                return nullptr;
            }
            // result receives self's elements missing from the operand, then the operand's
            // elements missing from self.
            PyRef result = newSetInCurrent();
            if (!differenceInto(result.get(), self, operand.get(), true)) {
                return nullptr;
            }
            return result.release();
        }

        PyObject *updateWith(PyObject *self, PyObject *other)
        {
            // The iterable is read whole before writeSet takes any lock.
            auto items = itemsOf(other, NOT_ITERABLE);
            if (!items) {
                return nullptr;
            }
            // A read-only or closed prefix is refused even for an empty iterable.
            writeSet(self, [](Set &) { return 0; });
            // Values added before a failing one stay in the set, and the error is returned.
            if (!addAll(self, *items)) {
                return nullptr;
            }
            return Py_NewRef(self);
        }

        // Removes values present in the set (absence is no error).
        bool removeAll(PyObject *self, const std::vector<PyRef> &values)
        {
            const swine_ptr<Fixture> fixture = asSet(self)->ext().getFixture();
            // The empty writeSet makes a read-only or closed prefix fail before any value is
            // hashed, even when values is empty.
            writeSet(self, [](Set &) { return 0; });
            for (const PyRef &value : values) {
                // With lookup use, a value that yields no key and no error cannot be in the set
                // and is skipped.
                const std::optional<CollectionKey> key = collectionKey(fixture, value.get(), KeyUse::lookup);
                if (!key) {
                    if (PyErr_Occurred()) {
                        return false;
                    }
                    continue;
                }
                // Whether remove found the value is ignored here.
                writeSet(self, [&](Set &set) { return set.remove(key->hash, key->key.get()); });
            }
            return true;
        }

        PyObject *subtractInPlace(PyObject *self, PyObject *other)
        {
            // -= reads other through itemsOf, so a non-iterable other raises the NOT_ITERABLE
            // TypeError.
            auto items = itemsOf(other, NOT_ITERABLE);
            if (!items || !removeAll(self, *items)) {
                return nullptr;
            }
            return Py_NewRef(self);
        }

        PyObject *intersectInPlace(PyObject *self, PyObject *other)
        {
            // other is tested once per element, so a one-shot iterable is first made reusable.
            const PyRef operand = reusable(other);
            if (!operand) {
                return nullptr;
            }
            auto elements = elementsOf(self);
            if (!elements) {
                return nullptr;
            }
            std::vector<PyRef> dropped;
            // Elements missing from other are only collected here and removed afterwards by
            // removeAll; {1, 2, 3} &= [2] drops 1 and 3.
            for (const PyRef &element : *elements) {
                const int found = collectionContains(operand.get(), element.get());
                if (found < 0) {
                    return nullptr;
                }
                if (!found) {
                    dropped.push_back(element);
                }
            }
            if (!removeAll(self, dropped)) {
                return nullptr;
            }
            return Py_NewRef(self);
        }

        PyObject *toggleInPlace(PyObject *self, PyObject *other)
        {
            auto items = itemsOf(other, NOT_ITERABLE);
            if (!items) {
                return nullptr;
            }
            // Split against the set as it stands before any change.
            std::vector<PyRef> present;
            std::vector<PyRef> absent;
            for (const PyRef &item : *items) {
                // Membership is tested against the unchanged set: for set {1, 2} and other [2, 3],
                // 2 is present and 3 absent, which gives {1, 3}.
                const int found = setHas(self, item.get());
                if (found < 0) {
                    return nullptr;
                }
                (found ? present : absent).push_back(item);
            }
            // All removals finish before any addition, and both lists were taken from the
            // unchanged set.
            if (!removeAll(self, present) || !addAll(self, absent)) {
                return nullptr;
            }
            return Py_NewRef(self);
        }

        // --- methods ---

        template <PyObject *(*Body)(PyObject *, PyObject *const *, Py_ssize_t)>
        PyObject *atLeastOne(PyObject *self, PyObject *const *args, Py_ssize_t nargs, const char *message)
        {
            // The count is checked outside entry, so the TypeError is raised directly with the
            // method's own message.
            if (nargs < 1) {
                PyErr_SetString(PyExc_TypeError, message);
                return nullptr;
            }
            // Body is fixed at compile time by the template argument, so one wrapper serves union,
            // intersection and difference.
            return entry([&] { return Body(self, args, nargs); });
        }

        PyObject *setUnion(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            return atLeastOne<unionOf>(self, args, nargs, "union() takes more than 0 arguments");
        }

        PyObject *setIntersection(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            return atLeastOne<intersectionOf>(self, args, nargs, "intersection() takes more than 0 arguments");
        }

        PyObject *setDifference(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            return atLeastOne<differenceOf>(self, args, nargs, "difference() takes more than 0 arguments");
        }

        PyObject *setSymmetricDifference(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            // Exactly one operand is taken, unlike union, intersection and difference.
            if (nargs != 1) {
                PyErr_SetString(PyExc_TypeError, "symmetric_difference() takes exacly 1 argument");
                return nullptr;
            }
            return entry([&] { return symmetricDifferenceOf(self, args[0]); });
        }

        PyObject *setIsDisjoint(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            if (nargs != 1) {
                PyErr_SetString(PyExc_TypeError, "isdisjoint() takes exactly one argument");
                return nullptr;
            }
            // The 1, 0 or -1 answer becomes True, False or an error return.
            return entry([&] { return boolResult(isDisjoint(self, args[0])); });
        }

        PyObject *setIsSubset(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            if (nargs != 1) {
                PyErr_SetString(PyExc_TypeError, "issubset() takes exactly one argument");
                return nullptr;
            }
            return entry([&] { return boolResult(isSubset(self, args[0])); });
        }

        PyObject *setIsSuperset(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            if (nargs != 1) {
                PyErr_SetString(PyExc_TypeError, "issuperset() takes exactly one argument");
                return nullptr;
            }
            return entry([&] { return boolResult(isSuperset(self, args[0])); });
        }

        PyObject *setUpdate(PyObject *self, PyObject *other)
        {
            // update takes a single iterable (METH_O) and goes through the same body as |=.
            return entry([&] { return updateWith(self, other); });
        }

        PyObject *setAdd(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            if (nargs != 1) {
                PyErr_SetString(PyExc_TypeError, "add() takes exactly one argument");
                return nullptr;
            }
            return entry([&]() -> PyObject * {
                // A read-only or closed prefix is refused before the value is hashed.
                writeSet(self, [](Set &) { return 0; });
                // The single value takes the same path as every other addition, so it is hashed
                // against the set's prefix.
                if (!addAll(self, {PyRef::borrow(args[0])})) {
                    return nullptr;
                }
                Py_RETURN_NONE;
            });
        }

        // remove and discard: whether the value was there (none: an error is pending).
        std::optional<bool> removeOne(PyObject *self, PyObject *value)
        {
            const std::optional<CollectionKey> key =
                collectionKey(asSet(self)->ext().getFixture(), value, KeyUse::lookup);
            if (!key) {
                if (PyErr_Occurred()) {
                    return std::nullopt;
                }
                // Not there, but a read-only or closed prefix is still refused.
                writeSet(self, [](Set &) { return 0; });
                return false;
            }
            // The result is whether remove found the value.
            return writeSet(self, [&](Set &set) { return set.remove(key->hash, key->key.get()); });
        }

        PyObject *setRemove(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            if (nargs != 1) {
                PyErr_SetString(PyExc_TypeError, "remove() takes exactly one argument");
                return nullptr;
            }
            return entry([&]() -> PyObject * {
                const std::optional<bool> removed = removeOne(self, args[0]);
                if (!removed) {
                    return nullptr;
                }
                // Absence is a KeyError for remove only; discard accepts it.
                if (!*removed) {
                    PyErr_SetString(PyExc_KeyError, "Element not found");
                    return nullptr;
                }
                Py_RETURN_NONE;
            });
        }

        PyObject *setDiscard(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            if (nargs != 1) {
                PyErr_SetString(PyExc_TypeError, "discard() takes exactly one argument");
                return nullptr;
            }
            return entry([&]() -> PyObject * {
                // Only a pending error counts here; a false result from removeOne, meaning the
                // value was absent, returns None.
                if (!removeOne(self, args[0])) {
                    return nullptr;
                }
                Py_RETURN_NONE;
            });
        }

        PyObject *setPop(PyObject *self, PyObject *const *, Py_ssize_t)
        {
            return entry([&]() -> PyObject * {
                // pop runs under the lock; a null result with no pending error means the set was
                // empty and becomes a KeyError.
                PyObject *popped = writeSet(self, [](Set &set) { return set.pop(); });
                if (!popped && !PyErr_Occurred()) {
                    PyErr_SetString(PyExc_KeyError, "Cannot pop from empty set");
                }
                return popped;
            });
        }

        PyObject *setClear(PyObject *self, PyObject *const *, Py_ssize_t)
        {
            return entry([&]() -> PyObject * {
                // clear runs through writeSet, so a read-only or closed prefix is refused.
                writeSet(self, [](Set &set) {
                    set.clear();
                    return 0;
                });
                Py_RETURN_NONE;
            });
        }

        PyObject *setCopy(PyObject *self, PyObject *)
        {
            // copy stays in self's prefix, as | does.
            return entry([&] { return copyOf(self).release(); });
        }

        // --- slots ---

        Py_ssize_t setLength(PyObject *self)
        {
            // Length goes through sizeOf, so tryRefreshOnAccess runs before each len().
            return entry([&] { return sizeOf(self); });
        }

        int setContains(PyObject *self, PyObject *value)
        {
            // in uses the lookup key, so a value the prefix has no key for is simply absent.
            return entry([&] { return setHas(self, value); });
        }

        PyObject *setIter(PyObject *self)
        {
            return entry([&]() -> PyObject * {
                // Iterating changes nothing stored: no modifying access.
                Set &set = const_cast<Set &>(asSet(self)->ext());
                // The iterator object is allocated generically and given the core iterator through
                // set() before it is handed out.
                PyRef object(PyType_GenericAlloc(&SetIteratorObjectType, 0));
                if (!object) {
                    return nullptr;
                }
                reinterpret_cast<SetIteratorObject *>(object.get())->set(set.getIterator(self));
                return object.release();
            });
        }

        PyObject *setRepr(PyObject *self)
        {
            // isLive is tested before entry, so the repr of a blank set does not enter the frame.
            if (!asSet(self)->isLive()) {
                // A blank set (made by calling the type) has nothing to show.
                return PyBaseObject_Type.tp_repr(self);
            }
            return entry([&]() -> PyObject * {
                auto elements = elementsOf(self);
                // If loading the elements failed, parts stays null and the pending error is
                // returned.
                PyRef parts(elements ? PyList_New(0) : nullptr);
                if (!parts) {
                    return nullptr;
                }
                for (const PyRef &element : *elements) {
                    PyRef text(PyObject_Repr(element.get()));
                    if (!text || PyList_Append(parts.get(), text.get()) < 0) {
                        return nullptr;
                    }
                }
                PyRef separator(PyUnicode_FromString(", "));
                PyRef joined(separator ? PyUnicode_Join(separator.get(), parts.get()) : nullptr);
                // Element reprs are joined with ", " inside braces: elements 1 and 'x' give {1,
                // 'x'} in the set's order, and an empty set gives {}.
                return joined ? PyUnicode_FromFormat("{%U}", joined.get()) : nullptr;
            });
        }

        PyObject *setRichCompare(PyObject *self, PyObject *other, int op)
        {
            return entry([&]() -> PyObject * {
                // Only a persistent set or a Python set (a frozenset is not one) is compared;
                // otherwise equality is False, inequality True and any ordering NotImplemented.
                if (!SetObject_Check(other) && !PySet_Check(other)) {
                    if (op == Py_EQ) {
                        Py_RETURN_FALSE;
                    }
                    if (op == Py_NE) {
                        Py_RETURN_TRUE;
                    }
                    Py_RETURN_NOTIMPLEMENTED;
                }
                // Sizes are compared first, so sets of sizes 3 and 2 are unequal without any
                // element being read.
                const Py_ssize_t own = sizeOf(self);
                const Py_ssize_t theirs = lengthOf(other);
                if (theirs < 0) {
                    return nullptr;
                }
                switch (op) {
                case Py_EQ:
                case Py_NE: {
                    int equal = 0;
                    if (own == theirs) {
                        // With equal sizes, every element of other being in self means the two are
                        // equal.
                        equal = hasAllElements(self, other);
                        if (equal < 0) {
                            return nullptr;
                        }
                    }
                    return PyBool_FromLong((op == Py_EQ) == (equal == 1));
                }
                case Py_LT:
                    // A proper subset must be smaller, so equal sizes give False at once;
                    // otherwise the answer is the subset test.
                    return own == theirs ? Py_NewRef(Py_False) : boolResult(isSubset(self, other));
                case Py_LE:
                    return boolResult(isSubset(self, other));
                case Py_GT:
                    // Mirrors the case above: a proper superset must be larger.
                    return own == theirs ? Py_NewRef(Py_False) : boolResult(isSuperset(self, other));
                case Py_GE:
                    return boolResult(isSuperset(self, other));
                default:
                    Py_RETURN_NOTIMPLEMENTED;
                }
            });
        }

        template <PyObject *(*Body)(PyObject *, PyObject *)> PyObject *setOperator(PyObject *left, PyObject *right)
        {
            // With a foreign left operand, NotImplemented lets Python try the operation's other
            // forms, for the in-place slots too.
            if (!SetObject_Check(left)) {
                // A foreign left operand is never used as a persistent set.
                Py_RETURN_NOTIMPLEMENTED;
            }
            return entry([&] { return Body(left, right); });
        }

        // Adapt the many-operand bodies to the one-operand number slots.
        PyObject *unionOne(PyObject *self, PyObject *other) { return unionOf(self, &other, 1); }
        PyObject *intersectionOne(PyObject *self, PyObject *other) { return intersectionOf(self, &other, 1); }
        PyObject *differenceOne(PyObject *self, PyObject *other) { return differenceOf(self, &other, 1); }

        template <typename F> PyCFunction method(F function)
        {
            // The detour through void(*)() lets functions of other signatures sit in the
            // PyCFunction field of the table; each entry's METH flag tells Python how to call
            // them.
            return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
        }

        PyMethodDef set_methods[] = {
            {"add", method(setAdd), METH_FASTCALL, "Add an item to the set."},
            {"remove", method(setRemove), METH_FASTCALL, "Remove an item to the set. Throws when item not found."},
            {"discard", method(setDiscard), METH_FASTCALL, "Discar an item to the set."},
            {"pop", method(setPop), METH_FASTCALL, "Pop an element from set."},
            {"clear", method(setClear), METH_FASTCALL, "Clear all items from set."},
            {"copy", method(setCopy), METH_NOARGS, "Returns copy of set."},
            {"union", method(setUnion), METH_FASTCALL, "Returns union of sets"},
            {"intersection", method(setIntersection), METH_FASTCALL, "Returns intersection of sets"},
            {"difference", method(setDifference), METH_FASTCALL, "Returns difference of sets"},
            {"symmetric_difference", method(setSymmetricDifference), METH_FASTCALL, "Returns difference of sets"},
            {"isdisjoint", method(setIsDisjoint), METH_FASTCALL,
             "Return True if the set has no elements in common with other."},
            {"issubset", method(setIsSubset), METH_FASTCALL, "Test whether every element in the set is in other."},
            {"issuperset", method(setIsSuperset), METH_FASTCALL, "Test whether every element of other is in set."},
            {"update", method(setUpdate), METH_O, "Update set, adding elements from all others."},
            {nullptr, nullptr, 0, nullptr}};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
        // These live at namespace scope because the type keeps pointers to them; makeSetType fills
        // them during static initialization.
        PyNumberMethods set_number = {};
        PySequenceMethods set_sequence = {};
#pragma GCC diagnostic pop

        PyTypeObject makeSetType()
        {
            PyTypeObject type = makeStaticType("Set", "vorlen set collection object", sizeof(SetObject), allocateOnly);
            // The binary slots build new sets; the in-place slots change the left set and return
            // it.
            set_number.nb_or = setOperator<unionOne>;
            set_number.nb_and = setOperator<intersectionOne>;
            set_number.nb_subtract = setOperator<differenceOne>;
            set_number.nb_xor = setOperator<symmetricDifferenceOf>;
            set_number.nb_inplace_or = setOperator<updateWith>;
            set_number.nb_inplace_and = setOperator<intersectInPlace>;
            set_number.nb_inplace_subtract = setOperator<subtractInPlace>;
            set_number.nb_inplace_xor = setOperator<toggleInPlace>;
            set_sequence.sq_length = setLength;
            set_sequence.sq_contains = setContains;
            type.tp_dealloc = wrapperDealloc<SetObject>;
            type.tp_repr = setRepr;
            // str and repr give the same text.
            type.tp_str = setRepr;
            type.tp_richcompare = setRichCompare;
            type.tp_iter = setIter;
            type.tp_as_number = &set_number;
            type.tp_as_sequence = &set_sequence;
            type.tp_methods = set_methods;
            return type;
        }
    }

    // Built once during static initialization, after set_number and set_sequence, which
    // makeSetType fills.
    PyTypeObject SetObjectType = makeSetType();

    // Allocates a wrapper through the type's tp_alloc; newSetIn then fills it with makeNew.
    SetObject *SetObject_new() { return reinterpret_cast<SetObject *>(SetObjectType.tp_alloc(&SetObjectType, 0)); }

    // Null-safe, and matches the exact type only, not subclasses.
    bool SetObject_Check(PyObject *object) { return object && Py_TYPE(object) == &SetObjectType; }

    int collectionContains(PyObject *collection, PyObject *value)
    {
        // A persistent collection answers through its key lookup; anything else is probed with the
        // value's hashable form through Python containment.
        if (SetObject_Check(collection)) {
            return setHas(collection, value);
        }
        PyRef probe(hashableForm(value));
        return probe ? PySequence_Contains(collection, probe.get()) : -1;
    }

    PyObject *tryMakeSet(const swine_ptr<Fixture> &fixture, PyObject *const *args, Py_ssize_t nargs)
    {
        return runSafe([&]() -> PyObject * {
            std::optional<std::vector<PyRef>> items;
            // With one argument the iterable is read whole before the set is made or any lock is
            // taken.
            if (nargs == 1) {
                // Python's own TypeError for a value that cannot be iterated.
                PyRef iterator(PyObject_GetIter(args[0]));
                if (!iterator) {
                    return nullptr;
                }
                items = drain(iterator.get());
                if (PyErr_Occurred()) {
                    return nullptr;
                }
            }
            // The new set goes into the given prefix; for set() that is the current one.
            PyRef result = newSetIn(fixture);
            if (items && !addAll(result.get(), *items)) {
                return nullptr;
            }
            return result.release();
        });
    }

    PyObject *PyAPI_set(PyObject *, PyObject *const *args, Py_ssize_t nargs)
    {
        // set() and set(iterable) are accepted; more arguments are refused before entry.
        if (nargs > 1) {
            PyErr_SetString(PyExc_TypeError, "set() expected at most 1 argument");
            return nullptr;
        }
        return entry([&]() -> PyObject * {
            swine_ptr<Fixture> fixture = PyWorkspace::instance().getWorkspace().getCurrentFixture();
            return tryMakeSet(fixture, args, nargs);
        });
    }

}
