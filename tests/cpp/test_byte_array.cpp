/*
 * Exercises a byte array collection stored in a fixture: refused values and indexes on each write
 * path, insertion that shifts later bytes, reading back after a commit, moving into another
 * fixture when a list there takes it, and freeing its storage once the last reference goes. The
 * helpers read the whole content byte by byte and append text one Python integer at a time. Every
 * test takes a writer fixture and holds a FixtureLock while it mutates.
 */
#include <Python.h>

#include "object_model/bytes/ByteArray.hpp"

#include "support/CollectionTest.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace vln::object_model
{
    namespace
    {
        using test::messageOf;
        using test::pyEval;
        using test::PyRef;

        using ByteArrayTest = test::CollectionTest;

        // Recovers the native ByteArray behind a wrapper made by the harness's enter, so a test
        // can hand the wrapper to a List and still inspect the object directly.
        ByteArray &bytesOf(PyObject *wrapper) { return test::CollectionHarness::of<ByteArray>(wrapper); }

        // Builds the string from getByte over size(), so zero bytes count as content: one stored 0
        // gives a one-character string holding '\0'.
        std::string contentOf(const ByteArray &bytes)
        {
            std::string result;
            for (std::uint64_t i = 0; i < bytes.size(); ++i) {
                result += char(bytes.getByte(i));
            }
            return result;
        }

        void appendText(ByteArray &bytes, const std::string &text)
        {
            for (char c : text) {
                // Casting through unsigned char keeps every byte in 0..255; a plain char above 127
                // would be negative, and a negative value is refused, as the first test shows for
                // -1.
                PyRef value(PyLong_FromLong((unsigned char)c));
                bytes.append(value.get());
            }
        }

        TEST_F(ByteArrayTest, ValuesOutsideAByteAreRefusedAndChangeNothing)
        {
            auto fixture = writer();
            FixtureLock lock(fixture);
            ByteArray bytes(fixture);
            // An empty array refuses index 0 before anything is stored, and the message names the
            // requested index.
            EXPECT_EQ("Index out of range: 0\n", messageOf<InputException>([&] { PyRef(bytes.getItem(0)); }));
            PyRef zero(pyEval("0"));
            // One zero byte gives setItem a valid slot at index 0 and the content check a known
            // starting point.
            bytes.append(zero.get());
            const std::vector<std::pair<const char *, std::string>> cases = {
                {"300", "byte must be in range(0, 256)\n"},
                {"-1", "byte must be in range(0, 256)\n"},
                {"'a'", "Expected an integer object, got str\n"},
            };
            // Each bad value is tried through all three write paths; afterwards the array must
            // still hold exactly the one zero byte, so a refused value neither writes partly nor
            // grows the size.
            for (const auto &[expression, message] : cases) {
                PyRef value(pyEval(expression));
                EXPECT_EQ(message, messageOf<InputException>([&] { bytes.setItem(0, value.get()); })) << expression;
                EXPECT_EQ(message, messageOf<InputException>([&] { bytes.append(value.get()); })) << expression;
                EXPECT_EQ(message, messageOf<InputException>([&] { bytes.insert(0, value.get()); })) << expression;
                EXPECT_EQ(std::string(1, '\0'), contentOf(bytes)) << expression;
            }
            PyRef big(pyEval("255"));
            // 255, the top of the allowed range, is accepted and reads back as a Python integer of
            // 255.
            bytes.setItem(0, big.get());
            PyRef loaded(bytes.getItem(0));
            EXPECT_EQ(255, PyLong_AsLong(loaded.get()));
            // setItem never extends the array: index 1 equals the size of 1 and is refused.
            EXPECT_EQ("Index out of range: 1\n", messageOf<InputException>([&] { bytes.setItem(1, big.get()); }));
        }

        TEST_F(ByteArrayTest, InsertMovesTheRestUp)
        {
            auto fixture = writer();
            // The lock is held through a unique_ptr so it can be released before commit, which has
            // to run outside the write lock.
            auto lock = std::make_unique<FixtureLock>(fixture);
            ByteArray bytes(fixture);
            appendText(bytes, "abc");
            PyRef x(pyEval("120"));
            bytes.insert(1, x.get());
            EXPECT_EQ("axbc", contentOf(bytes));
            PyRef one(pyEval("49"));
            // Inserting at an index equal to the size (4) puts the byte at the end; 7 is one past
            // the size of 6 and is refused with the content unchanged.
            bytes.insert(4, one.get());
            EXPECT_EQ("axbc1", contentOf(bytes));
            bytes.insert(0, one.get());
            EXPECT_EQ("1axbc1", contentOf(bytes));
            EXPECT_EQ("Index out of range: 7\n", messageOf<InputException>([&] { bytes.insert(7, one.get()); }));
            EXPECT_EQ("1axbc1", contentOf(bytes));

            // Committed (outside the write lock) and read through a new handle.
            lock.reset();
            fixture->commit();
            // The new handle is opened at the first handle's address, so it reads only what the
            // commit persisted.
            ByteArray reopened(fixture, bytes.getAddress());
            EXPECT_EQ("1axbc1", contentOf(reopened));
        }

        TEST_F(ByteArrayTest, AssignedIntoAnotherPrefixItIsCopied)
        {
            auto source = writer("source");
            auto target = writer("target");
            FixtureLock source_lock(source);
            FixtureLock target_lock(target);
            // enter registers a new ByteArray, created in the source fixture, with the harness and
            // returns its Python wrapper.
            PyRef wrapper(m_collections->enter(source, std::make_unique<ByteArray>(source)));
            ByteArray &bytes = bytesOf(wrapper.get());
            std::string text(10000, 'q');
            appendText(bytes, text);
            const AddressType old_address = bytes.getAddress();
            List owner(target);
            // Appending to a list in the target fixture moves the array: it now belongs to target,
            // its old address in source is freed, the list's entry is its single reference, all
            // 10000 bytes survive, and getItem returns the very same wrapper.
            owner.append(wrapper.get());
            EXPECT_EQ(target->getUUID(), bytes.getFixture()->getUUID());
            EXPECT_FALSE(source->isAllocated(old_address));
            EXPECT_EQ(1u, bytes.getRefs().second);
            EXPECT_EQ(text, contentOf(bytes));
            PyRef loaded(owner.getItem(0));
            EXPECT_EQ(wrapper.get(), loaded.get());

            // Referenced where it lives: refused.
            PyRef held(m_collections->enter(source, std::make_unique<ByteArray>(source)));
            List holder(source);
            // This second array is already referenced by a list in its own fixture, so appending
            // it to the target-side list is refused.
            holder.append(held.get());
            EXPECT_EQ("ByteArray with references cannot be moved to another fixture\n",
                      messageOf<InputException>([&] { owner.append(held.get()); }));
        }

        TEST_F(ByteArrayTest, DroppedWithItsLastReference)
        {
            auto fixture = writer();
            FixtureLock lock(fixture);
            AddressType address = 0;
            {
                List holder(fixture);
                // Takes a reference on the holder list for its lifetime, paired with the decRef
                // before the holder leaves scope.
                holder.incRef(false);
                {
                    PyRef wrapper(m_collections->enter(fixture, std::make_unique<ByteArray>(fixture)));
                    address = bytesOf(wrapper.get()).getAddress();
                    holder.append(wrapper.get());
                }
                // With the wrapper's scope ended and the language cache cleared, the list's entry
                // is the only thing keeping the array, and its storage is still allocated.
                fixture->getLangCache().clear(true, false);
                EXPECT_TRUE(fixture->isAllocated(address));
                // Overwriting the only entry with null drops the last reference, and the storage
                // is freed at once.
                holder.setItem(0, nullptr);
                EXPECT_FALSE(fixture->isAllocated(address));
                holder.decRef(false);
            }
        }

    }
}
