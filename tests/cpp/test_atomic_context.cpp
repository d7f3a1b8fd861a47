/*
 * Tests of atomic sections over a workspace. Each section is opened by taking the atomic mutex and
 * handing its lock to a new AtomicContext, and Python objects are registered in it at addresses
 * inside prefixes. Approve, cancel, close, destruction and ends that fail are each checked to
 * release the mutex, detach every registered object through the per-type detach table, give back
 * the context's references and leave no prefix provisional. Each test installs a recorder as the
 * detach function for memo objects and removes it at teardown; the recorder collects (type,
 * object) pairs into one static list that the tests compare against. Further cases cover prefixes
 * opened inside a section, a second thread waiting on the mutex, autocommit held off during a
 * section, refused closes, cache pressure during a commit, and cache clearing.
 */
#include <Python.h>

#include "core/python/ModuleServices.hpp"
#include "core/python/PyToolkit.hpp"
#include "core/utils/Exceptions.hpp"
#include "support/Expect.hpp"
#include "support/PyTestTypes.hpp"
#include "support/PythonTest.hpp"
#include "support/WorkspaceSession.hpp"
#include "workspace/AtomicContext.hpp"
#include "workspace/WorkspaceView.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vln
{
    namespace
    {
        using python::PyToolkit;

        // Strips at most one trailing newline so expected texts can be written without it: "abc\n"
        // gives "abc", while an empty message or one with no final newline is returned unchanged.
        template <typename E> std::string messageOf(const std::function<void()> &fn)
        {
            std::string message = test::messageOf<E>(fn);
            if (!message.empty() && message.back() == '\n') {
                message.pop_back();
            }
            return message;
        }

        // Type code under which the recorder is registered and with which every recorded pair is
        // tagged.
        constexpr TypeId MEMO = TypeId::MEMO_OBJECT;

        // A function-local static, so the list outlives any one test; SetUp clears it, so each
        // test sees only its own detach calls. Pointers are stored without taking a reference, and
        // the tests compare them by identity only.
        std::vector<std::pair<TypeId, PyObject *>> &detached()
        {
            static std::vector<std::pair<TypeId, PyObject *>> objects;
            return objects;
        }

        // Recorder installed as the detach function for MEMO: it only appends the pair and does
        // nothing else to the object.
        void detachMemo(PyObject *object) { detached().emplace_back(MEMO, object); }

        // True when no section holds the atomic mutex.
        bool atomicMutexFree()
        {
            // A successful probe is undone at once, so the check leaves the mutex as it found it.
            if (!PyToolkit::atomicSectionMutex().try_lock()) {
                return false;
            }
            PyToolkit::atomicSectionMutex().unlock();
            return true;
        }

        // Holds the one strong reference returned by a constructor of new references and drops it
        // at scope end; Py_XDECREF lets it hold null. Copying is deleted so that reference is
        // released once only, and the conversion operator lets it be passed wherever a PyObject
        // pointer is taken. The refcount of 1 seen in the tests is this holder's own reference.
        struct Owned
        {
            PyObject *object;
            explicit Owned(PyObject *o) : object(o) {}
            ~Owned() { Py_XDECREF(object); }
            Owned(const Owned &) = delete;
            Owned &operator=(const Owned &) = delete;
            operator PyObject *() const { return object; }
        };

        class AtomicContextTest : public test::WorkspaceSession
        {
        protected:
            // Order matters: the workspace session comes up first, then the recorder list is
            // emptied, and only then is the recorder registered, so no stale pair from an earlier
            // test can be compared.
            void SetUp() override
            {
                test::WorkspaceSession::SetUp();
                detached().clear();
                AtomicContext::registerDetachFunction(MEMO, detachMemo);
            }

            void TearDown() override
            {
                // Passing nullptr clears the MEMO entry, which undoes SetUp before the workspace
                // session itself is torn down.
                AtomicContext::registerDetachFunction(MEMO, nullptr);
                test::WorkspaceSession::TearDown();
            }

            // begin_atomic: the mutex is taken before the entry locks, the context under them.
            std::unique_ptr<AtomicContext> begin()
            {
                // The lock stays empty until takeAtomicMutex returns. The wait for the mutex runs
                // inside the Unlocked scope, and the taken lock is then moved into the context,
                // which owns it until the section ends.
                std::unique_lock<std::mutex> lock;
                {
                    Unlocked unlocked(*this);
                    lock = AtomicContext::takeAtomicMutex();
                }
                return std::make_unique<AtomicContext>(m_ws, std::move(lock));
            }

            // A prefix named name, written and committed, reopened read-only.
            swine_ptr<Fixture> readOnly(const std::string &name)
            {
                {
                    // The writer is dropped at the inner closing brace, before the prefix is
                    // closed, so the fixture returned below is a fresh read-only open of the
                    // committed data holding value 9.
                    auto writer = openRW(name);
                    write(writer, 9);
                    m_ws->commit(PrefixName(name));
                }
                m_ws->close(PrefixName(name));
                return m_ws->getFixtureEx(PrefixName(name), AccessType::read_only);
            }
        };

        TEST_F(AtomicContextTest, ApproveKeepsTheChangesAndDetachesTheObjects)
        {
            auto a = openRW("a");
            // at is the address of the stored value 1; it is overwritten inside the section, and
            // the object is registered at it.
            const std::uint64_t at = write(a, 1);
            ASSERT_TRUE(m_ws->commit(PrefixName("a")));
            // State number of the committed version; the approved changes must become exactly the
            // next one.
            const std::uint32_t before = lastState(*a);
            Owned memo(test::newMemo());

            // Once the context exists it is reachable both from the open read-write prefix and
            // from the workspace, and it holds the mutex until it ends.
            auto context = begin();
            EXPECT_EQ(context.get(), a->getAtomicContext());
            EXPECT_EQ(context.get(), m_ws->getAtomicContext());
            EXPECT_TRUE(a->isAtomic());
            EXPECT_FALSE(atomicMutexFree());
            overwrite(a, at, 2);
            const std::uint64_t added = write(a, 5);
            context->add(*a, at, memo);
            // Two references: the Owned holder's and one taken by the context at add; memoRefs
            // counts the separate memo reference, also 1.
            EXPECT_EQ(2, Py_REFCNT(memo.object));
            EXPECT_EQ(1, test::memoRefs(memo));

            context->approve();
            // Approve detaches the registered object exactly once and then gives back both the
            // strong reference and the memo reference.
            EXPECT_EQ((std::vector<std::pair<TypeId, PyObject *>>{{MEMO, memo}}), detached());
            EXPECT_EQ(1, Py_REFCNT(memo.object));
            EXPECT_EQ(0, test::memoRefs(memo));
            EXPECT_TRUE(atomicMutexFree());
            EXPECT_EQ(nullptr, a->getAtomicContext());
            EXPECT_EQ(nullptr, m_ws->getAtomicContext());
            EXPECT_FALSE(a->isAtomic());
            EXPECT_FALSE(context->isOpen());
            EXPECT_EQ(2u, read(*a, at));
            EXPECT_EQ(5u, read(*a, added));
            // The approved changes are the prefix's next commit.
            ASSERT_TRUE(m_ws->commit(PrefixName("a")));
            // The section's overwrite and its new write land in a single commit: the state number
            // rises by exactly one.
            EXPECT_EQ(before + 1, lastState(*a));
            EXPECT_EQ(2u, read(*m_ws->getWorkspaceHeadView()->getCurrentFixture(), at));

            // After approve the context is finished: a second approve or a cancel throws
            // InternalException, while close below is accepted without error.
            EXPECT_EQ("atomic 'approve' failed: operation already completed",
                      messageOf<InternalException>([&] { context->approve(); }));
            EXPECT_EQ("atomic 'cancel' failed: operation already completed",
                      messageOf<InternalException>([&] { context->cancel(); }));
            context->close();
        }

        TEST_F(AtomicContextTest, CancelDropsEveryChangeMadeInside)
        {
            // A committed prefix reopened read-only; its state number must not move through the
            // whole test.
            auto r = readOnly("r");
            auto a = openRW("a");
            const std::uint64_t at = write(a, 1);
            ASSERT_TRUE(m_ws->commit(PrefixName("a")));
            const std::uint32_t a_state = a->getStateNum();
            const std::uint32_t r_state = r->getStateNum();
            Owned memo(test::newMemo());

            auto context = begin();
            // The read-only prefix gets no context, although it was open when the section began.
            EXPECT_EQ(nullptr, r->getAtomicContext()) << "read-only prefixes take no part";
            overwrite(a, at, 2);
            write(a, 3);
            context->add(*a, at, memo);
            context->cancel();

            EXPECT_EQ((std::vector<std::pair<TypeId, PyObject *>>{{MEMO, memo}}), detached());
            EXPECT_EQ(1, Py_REFCNT(memo.object));
            EXPECT_EQ(0, test::memoRefs(memo));
            EXPECT_TRUE(atomicMutexFree());
            EXPECT_EQ(nullptr, m_ws->getAtomicContext());
            EXPECT_FALSE(a->isAtomic());
            EXPECT_EQ(1u, read(*a, at));
            // Cancel rolls a back to its committed data (value 1) and leaves its state number
            // where the commit put it.
            EXPECT_EQ(a_state, a->getStateNum());
            EXPECT_EQ(r_state, r->getStateNum());
            // close after cancel does nothing; approve is refused.
            context->close();
            EXPECT_EQ("atomic 'approve' failed: operation already completed",
                      messageOf<InternalException>([&] { context->approve(); }));
            // A new section runs normally.
            auto next = begin();
            // The earlier context's mutex was released, so this second section takes it without
            // waiting; close here keeps the overwrite, and the value reads 4.
            overwrite(a, at, 4);
            next->close();
            EXPECT_EQ(4u, read(*a, at));
        }

        // Each case opens its own prefix, records the fixture hooks in calling order, ends a
        // section in one way and checks the recorded order. Ending by approve or close gives
        // commit(true) twice and then detach; ending by cancel or destruction gives commit(true),
        // rollback and then detach.
        TEST_F(AtomicContextTest, SectionsWithoutObjectsRunTheFixtureHooks)
        {
            const struct
            {
                const char *name;
                std::function<void(AtomicContext &)> end;
                std::vector<std::string> hooks;
            } cases[] = {
                {"approve", [](AtomicContext &c) { c.approve(); }, {"commit 1", "commit 1", "detach"}},
                {"close", [](AtomicContext &c) { c.close(); }, {"commit 1", "commit 1", "detach"}},
                {"cancel", [](AtomicContext &c) { c.cancel(); }, {"commit 1", "rollback", "detach"}},
                // A context dropped open is cancelled: nothing of it stays provisional.
                {"destroyed", [](AtomicContext &) {}, {"commit 1", "rollback", "detach"}},
            };
            for (const auto &c : cases) {
                auto fixture = openRW(c.name);
                // Shared so the handlers, which capture it by value, write into the same vector
                // the assertion reads.
                auto hooks = std::make_shared<std::vector<std::string>>();
                fixture->addCommitHandler([hooks](bool commit) { hooks->push_back(commit ? "commit 1" : "commit 0"); });
                fixture->addDetachHandler([hooks] { hooks->push_back("detach"); });
                fixture->addRollbackHandler([hooks] { hooks->push_back("rollback"); });
                auto context = begin();
                c.end(*context);
                // Destroying the context is the end for the "destroyed" case and a no-op after the
                // other three ends.
                context.reset();
                EXPECT_EQ(c.hooks, *hooks) << c.name;
                EXPECT_TRUE(atomicMutexFree()) << c.name;
                EXPECT_EQ(nullptr, m_ws->getAtomicContext()) << c.name;
                EXPECT_FALSE(fixture->isAtomic()) << c.name;
                // Each case closes its prefix, so the next iteration starts with no fixture joined
                // to a section.
                m_ws->close(PrefixName(c.name));
            }
        }

        TEST_F(AtomicContextTest, OneAddressKeepsItsFirstObject)
        {
            auto a = openRW("a");
            Owned first(test::newMemo());
            Owned second(test::newMemo());
            auto context = begin();
            // Both objects go to the same prefix and address 8; the second add is ignored, so
            // second keeps only the Owned reference and gets no memo reference.
            context->add(*a, 8, first);
            context->add(*a, 8, second);
            EXPECT_EQ(1u, context->size());
            EXPECT_EQ(2, Py_REFCNT(first.object));
            EXPECT_EQ(1, Py_REFCNT(second.object));
            EXPECT_EQ(0, test::memoRefs(second));
            // A move keeps one registration and one reference; an unknown address moves nothing.
            context->moveFrom(*context, *a, 8, *a, 16);
            // The entry moved from 8 to 16 keeps its single reference; address 99 holds no entry
            // and moves nothing; moving 16 onto itself keeps the one entry. So size stays 1,
            // refcount stays 2 and memoRefs stays 1.
            context->moveFrom(*context, *a, 99, *a, 24);
            context->moveFrom(*context, *a, 16, *a, 16);
            EXPECT_EQ(1u, context->size());
            EXPECT_EQ(2, Py_REFCNT(first.object));
            EXPECT_EQ(1, test::memoRefs(first));
            context->approve();
            EXPECT_EQ((std::vector<std::pair<TypeId, PyObject *>>{{MEMO, first}}), detached());
            EXPECT_EQ(1, Py_REFCNT(first.object));
            EXPECT_EQ(0, test::memoRefs(first));
        }

        TEST_F(AtomicContextTest, OneAddressInTwoPrefixesKeepsBothObjects)
        {
            // Fresh prefixes put their first objects at the same address.
            auto a = openRW("a");
            // Entries are keyed by prefix as well as address: a:8 and b:8 are two entries, so size
            // is 2 and each object holds one context reference.
            auto b = openRW("b");
            Owned first(test::newMemo());
            Owned second(test::newMemo());
            auto context = begin();
            context->add(*a, 8, first);
            context->add(*b, 8, second);
            EXPECT_EQ(2u, context->size());
            EXPECT_EQ(2, Py_REFCNT(second.object));
            EXPECT_EQ(1, test::memoRefs(second));
            // A move between prefixes takes the entry of the source prefix only.
            context->moveFrom(*context, *a, 8, *b, 16);
            // After moving a:8 to b:16 the entries are b:8 and b:16; size and refcounts are
            // unchanged, because the move takes no new reference.
            EXPECT_EQ(2u, context->size());
            EXPECT_EQ(2, Py_REFCNT(first.object));
            EXPECT_EQ(2, Py_REFCNT(second.object));
            context->cancel();
            // Cancel detaches both objects but the order is not fixed, so both lists are sorted
            // before comparing.
            auto seen = detached();
            std::sort(seen.begin(), seen.end());
            auto want = std::vector<std::pair<TypeId, PyObject *>>{{MEMO, first}, {MEMO, second}};
            std::sort(want.begin(), want.end());
            EXPECT_EQ(want, seen);
            EXPECT_EQ(1, Py_REFCNT(first.object));
            EXPECT_EQ(1, Py_REFCNT(second.object));
            EXPECT_EQ(0, test::memoRefs(second));
        }

        TEST_F(AtomicContextTest, AnEndThatFailsLeavesNoPrefixProvisional)
        {
            // Each case registers one object that no detach function accepts: an integer object or
            // a plain object. It then ends the section by approve or cancel and expects the detach
            // error, along with a full cleanup of the section.
            const struct
            {
                const char *name;
                std::function<void(AtomicContext &)> end;
                // An object registered in the section that cannot be detached.
                std::function<PyObject *()> make;
                std::string message;
            } cases[] = {
                {"approve-int", [](AtomicContext &c) { c.approve(); }, [] { return PyLong_FromLongLong(1ll << 40); },
                 "Unable to detach object of TypeID: 1"},
                {"cancel-int", [](AtomicContext &c) { c.cancel(); }, [] { return PyLong_FromLongLong(1ll << 40); },
                 "Unable to detach object of TypeID: 1"},
                {"approve-object", [](AtomicContext &c) { c.approve(); }, [] { return test::newPlain(); },
                 "Type unsupported by vorlen: object"},
                {"cancel-object", [](AtomicContext &c) { c.cancel(); }, [] { return test::newPlain(); },
                 "Type unsupported by vorlen: object"},
            };
            for (const auto &c : cases) {
                auto a = openRW(c.name);
                const std::uint64_t at = write(a, 1);
                ASSERT_TRUE(m_ws->commit(PrefixName(c.name)));
                const std::uint32_t state = a->getStateNum();
                Owned object(c.make());
                // The assertion below expects the count back at this 1 after the failed end, so
                // the context must have given back its reference.
                ASSERT_EQ(1, Py_REFCNT(object.object));
                auto context = begin();
                overwrite(a, at, 2);
                context->add(*a, at, object);
                // The failing end still closes the context, frees the mutex, unlinks workspace and
                // prefix, and drops the section's change: the value reads 1 and the state number
                // is unchanged, even for approve.
                EXPECT_EQ(c.message, messageOf<AbstractException>([&] { c.end(*context); })) << c.name;
                EXPECT_FALSE(context->isOpen()) << c.name;
                EXPECT_TRUE(atomicMutexFree()) << c.name;
                EXPECT_EQ(nullptr, m_ws->getAtomicContext()) << c.name;
                EXPECT_EQ(nullptr, a->getAtomicContext()) << c.name;
                EXPECT_FALSE(a->isAtomic()) << c.name;
                EXPECT_EQ(state, a->getStateNum()) << c.name;
                EXPECT_EQ(1u, read(*a, at)) << c.name << ": the section's change is dropped";
                EXPECT_EQ(1, Py_REFCNT(object.object)) << c.name;
                // A prefix opened afterwards joins no dead section.
                auto late = openRW(std::string(c.name) + "-late");
                // A prefix opened after the failure must not join the failed context, since it is
                // no longer the workspace's.
                EXPECT_EQ(nullptr, late->getAtomicContext()) << c.name;
                EXPECT_FALSE(late->isAtomic()) << c.name;
                // A context whose end failed counts as completed: approve is refused like after a
                // normal end.
                EXPECT_EQ("atomic 'approve' failed: operation already completed",
                          messageOf<InternalException>([&] { context->approve(); }));
            }
            // The detach table: entries set and cleared by type code, the codes bounded.
            EXPECT_TRUE(AtomicContext::hasDetachFunction(MEMO));
            // The collections start with their own entries; the codes between them have none.
            for (TypeId type_id : {TypeId::VLN_LIST, TypeId::VLN_DICT, TypeId::VLN_TUPLE, TypeId::VLN_SET,
                                   TypeId::VLN_INDEX, TypeId::VLN_BYTES_ARRAY}) {
                // These collection types have detach functions without any test registering them,
                // as the assertions show.
                EXPECT_TRUE(AtomicContext::hasDetachFunction(type_id)) << int(type_id);
            }
            // Codes 105 to 107 have no entry, and neither does UNKNOWN.
            for (int code : {105, 106, 107}) {
                EXPECT_FALSE(AtomicContext::hasDetachFunction(static_cast<TypeId>(code))) << code;
            }
            EXPECT_FALSE(AtomicContext::hasDetachFunction(TypeId::UNKNOWN));
            // A code outside the table's range is refused at registration, with the numeric code
            // in the message.
            EXPECT_EQ("Invalid TypeID for a detach function: 120", messageOf<InternalException>([] {
                          AtomicContext::registerDetachFunction(static_cast<TypeId>(120), detachMemo);
                      }));
            // detachObject with a type that has no function throws and names the numeric value of
            // TypeId::UNKNOWN.
            EXPECT_EQ("Unable to detach object of TypeID: 65535",
                      messageOf<InternalException>([] { detachObject(TypeId::UNKNOWN, nullptr); }));
        }

        TEST_F(AtomicContextTest, FixturesOpenedInsideJoinTheSection)
        {
            auto r = readOnly("r");
            // r is closed before the section begins, so the read-only open below is made while the
            // section is running.
            m_ws->close(PrefixName("r"));
            auto context = begin();
            // A read-write prefix opened while the section runs joins it at once; a read-only one
            // opened in the same section does not.
            auto late = openRW("late");
            EXPECT_EQ(context.get(), late->getAtomicContext());
            EXPECT_TRUE(late->isAtomic());
            const std::uint64_t at = write(late, 3);
            auto reader = m_ws->getFixtureEx(PrefixName("r"), AccessType::read_only);
            EXPECT_EQ(nullptr, reader->getAtomicContext());
            EXPECT_FALSE(reader->isAtomic());
            context->approve();
            // Approving releases the late prefix too and keeps its write (value 3).
            EXPECT_FALSE(late->isAtomic());
            EXPECT_EQ(3u, read(*late, at));
        }

        TEST_F(AtomicContextTest, ASecondSectionOnAnotherThreadWaits)
        {
            test::Watchdog watchdog("second atomic section");
            auto a = openRW("a");
            auto context = begin();
            std::atomic<bool> started{false};
            std::atomic<bool> acquired{false};
            // The other thread sets started before it blocks on the mutex, and acquired after it
            // gets it; both are atomics because the main thread polls them.
            std::thread other([&] {
                // It waits holding the interpreter lock, which the wait must give up.
                auto gil = PyToolkit::ensureGIL();
                started = true;
                auto lock = AtomicContext::takeAtomicMutex();
                acquired = true;
            });
            // Taking the interpreter lock back means the other thread gave it up.
            ASSERT_TRUE(waitFor([&] { return started.load(); }));
            // The section is still open, so the other thread must still be waiting.
            EXPECT_FALSE(acquired.load());
            // Approving needs the interpreter lock.
            Owned memo(test::newMemo());
            // An object is registered so that approve runs a detach, which needs the interpreter
            // lock the other thread gave up.
            context->add(*a, 1, memo);
            context->approve();
            {
                // The join, like the mutex wait in begin, runs inside the Unlocked scope.
                Unlocked unlocked(*this);
                other.join();
            }
            // Approve released the mutex, so the other thread took it and finished.
            EXPECT_TRUE(acquired.load());
            EXPECT_TRUE(atomicMutexFree());
        }

        TEST_F(AtomicContextTest, NoAutocommitInsideASection)
        {
            test::Watchdog watchdog("autocommit and atomic section");
            // An interval of 0 lets the autocommit thread run cycle after cycle, so any commit it
            // is able to make shows up quickly.
            m_ws->setAutoCommitInterval(0);
            auto a = openRW("a", true);
            const std::uint64_t at = write(a, 1);
            // Waiting until a is no longer updated means autocommit has committed the first write;
            // state is that commit.
            ASSERT_TRUE(waitFor([&] { return !a->isUpdated(); }));
            const std::uint32_t state = lastState(*a);
            FixtureThread &thread = *m_ws->getAutoCommitThread();

            auto context = begin();
            overwrite(a, at, 2);
            // The cycle counter is read after the section has begun; the 50 ms sleep, run in the
            // Unlocked scope, gives the thread room to run.
            const std::uint64_t cycles = thread.getCycleCount();
            {
                Unlocked unlocked(*this);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            // At most the cycle that ended as the section began is counted.
            EXPECT_LE(thread.getCycleCount(), cycles + 1);
            // No commit happened during the section, and a still carries the section's uncommitted
            // overwrite.
            EXPECT_EQ(state, lastState(*a));
            EXPECT_TRUE(a->isUpdated());
            context->approve();
            // Once the section is approved, autocommit commits the pending change and the state
            // number passes the earlier one.
            EXPECT_TRUE(waitFor([&] { return lastState(*a) > state; }));
        }

        TEST_F(AtomicContextTest, CloseInsideTheThreadsOwnSectionIsRefused)
        {
            // The same text is used for an atomic section and for a locked section started with
            // beginLocked.
            const std::string message = "Cannot close the workspace inside an open atomic or locked section";
            auto a = openRW("a");
            {
                auto context = begin();
                // Both workspace close and stopThreads are refused while the calling thread's own
                // section is open.
                EXPECT_EQ(message, messageOf<InputException>([&] { m_ws->close(false, nullptr); }));
                EXPECT_EQ(message, messageOf<InputException>([&] { m_ws->stopThreads(); }));
                context->approve();
            }
            // beginLocked returns the id that endLocked needs; the stats callback given to
            // endLocked discards what it receives.
            const std::uint32_t id = m_ws->beginLocked();
            EXPECT_EQ(message, messageOf<InputException>([&] { m_ws->close(false, nullptr); }));
            EXPECT_EQ(message, messageOf<InputException>([&] { m_ws->stopThreads(); }));
            m_ws->endLocked(id, [](const std::string &, std::uint64_t) {});
            // Nothing was closed by the refused calls.
            EXPECT_FALSE(a->isClosed());
            // The refused stopThreads left the autocommit thread in place.
            EXPECT_NE(nullptr, m_ws->getAutoCommitThread());
        }

        TEST_F(AtomicContextTest, APrefixInsideASectionCannotBeClosedAlone)
        {
            // kept is the value the prefix must hold after the section ends: cancel restores 1,
            // approve keeps the overwrite 2.
            const struct
            {
                const char *name;
                std::function<void(AtomicContext &)> end;
                std::uint64_t kept;
            } cases[] = {
                {"cancel", [](AtomicContext &c) { c.cancel(); }, 1},
                {"approve", [](AtomicContext &c) { c.approve(); }, 2},
            };
            for (const auto &c : cases) {
                auto a = openRW(c.name);
                const std::uint64_t at = write(a, 1);
                ASSERT_TRUE(m_ws->commit(PrefixName(c.name)));
                const std::uint32_t state = lastState(*a);
                auto context = begin();
                overwrite(a, at, 2);
                // Closing one prefix that is inside the open section is refused and commits
                // nothing: the prefix stays open and its last state is unchanged.
                EXPECT_EQ(std::string("Cannot close prefix ") + c.name + " inside an open atomic section",
                          messageOf<InputException>([&] { m_ws->close(PrefixName(c.name)); }));
                EXPECT_FALSE(a->isClosed()) << c.name;
                EXPECT_EQ(state, lastState(*a)) << c.name << ": nothing of the section was committed";
                c.end(*context);
                EXPECT_EQ(c.kept, read(*a, at)) << c.name;
                // Out of the section the prefix closes, keeping what the section's end decided.
                EXPECT_TRUE(m_ws->close(PrefixName(c.name)));
                // The reopened read-only copy shows that the kept value was written to the file.
                auto reopened = m_ws->getFixtureEx(PrefixName(c.name), AccessType::read_only);
                EXPECT_EQ(c.kept, read(*reopened, at)) << c.name;
                m_ws->close(PrefixName(c.name));
            }
        }

        TEST_F(AtomicContextTest, CachePressureDuringACommitIsRefused)
        {
            // The commit handler asks for cache pressure in the middle of a commit and records the
            // answer.
            auto a = openRW("a");
            auto answers = std::make_shared<std::vector<bool>>();
            Workspace *ws = m_ws.get();
            a->addCommitHandler([answers, ws](bool commit) {
                if (commit) {
                    answers->push_back(ws->onCachePressure(true));
                }
            });
            write(a, 1);
            ASSERT_TRUE(m_ws->commit(PrefixName("a")));
            // The only commit handler call with true answered false: cache pressure is refused
            // while a commit is running.
            EXPECT_EQ(std::vector<bool>{false}, *answers);
            // The guard was released: the next call does its work.
            EXPECT_TRUE(m_ws->onCachePressure(true));
            // After the commit, cache pressure is accepted with either argument.
            EXPECT_TRUE(m_ws->onCachePressure(false));
            m_ws->close(PrefixName("a"));
        }

        TEST_F(AtomicContextTest, TheCacheBudgetIsResizedAndCleared)
        {
            auto a = openRW("a");
            std::vector<std::uint64_t> at;
            // 64 values, so the cache holds pages and clearCache has something to drop.
            for (std::uint64_t i = 0; i < 64; ++i) {
                at.push_back(write(a, i));
            }
            ASSERT_TRUE(m_ws->commit(PrefixName("a")));
            PyObject *unused = test::newMemo();
            Owned used(test::newMemo());
            // unused and used go into the language cache at the first two addresses; the cache
            // takes a reference to each.
            a->getLangCache().add(at[0], unused);
            a->getLangCache().add(at[1], used);
            // The cache's reference is the only one left on the first.
            Py_DECREF(unused);

            // A capacity of 1 << 20 = 1048576 is set and read back exactly; the recycler holds
            // something after the writes.
            m_ws->setCacheSize(1 << 20);
            EXPECT_EQ(1u << 20, m_ws->getCacheRecycler().getCapacity());
            ASSERT_GT(m_ws->getCacheRecycler().getSize(), 0u);
            m_ws->clearCache();
            // clearCache empties the recycler; in the language cache it drops only entries with no
            // other holder.
            EXPECT_EQ(0u, m_ws->getCacheRecycler().getSize());
            // Only the language-cache entries nobody else holds are dropped.
            EXPECT_EQ(nullptr, a->getLangCache().get(at[0]));
            // used survives because the Owned holder keeps it alive; the lookup returns the same
            // object.
            PyObject *found = a->getLangCache().get(at[1]);
            EXPECT_EQ(used.object, found);
            if (found) {
                // The lookup's references are given back, a memo reference and a strong one, so
                // the counts end as they were.
                python::decMemoRef(found);
                Py_DECREF(found);
            }
            // Everything is read back from the file.
            for (std::uint64_t i = 0; i < at.size(); ++i) {
                // With the caches cleared, every value is read back from the file and still
                // matches its index.
                EXPECT_EQ(i, read(*a, at[i]));
            }
        }

    }
}
