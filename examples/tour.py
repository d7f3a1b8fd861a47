"""A short tour of vorlen: what a new user does with the store, printed as it goes.

Run it with `dev/example.sh`. It works in a temporary directory and removes it at
the end.
"""

import shutil
import subprocess
import sys
import tempfile
import textwrap

import vorlen


def show(title):
    print(f"\n== {title}")


@vorlen.memo(singleton=True, id="tour/Library")
class Library:
    def __init__(self):
        self.name = "city library"
        self.opened = 1907


@vorlen.memo(id="tour/Book")
class Book:
    def __init__(self, title, author, year):
        self.title = title
        self.author = author
        self.year = year

    def __repr__(self):
        return f"Book({self.title!r}, {self.year})"


# A second process that knows only the singleton's class: books it has no class
# for come back as vorlen.MemoBase objects with the same attributes.
READER = textwrap.dedent(
    """
    import sys
    import vorlen

    @vorlen.memo(singleton=True, id="tour/Library")
    class Library:
        pass

    vorlen._init(sys.argv[1], {"autocommit": False})
    vorlen.open("books", "r")
    library = Library()
    print(f"a reader process sees {library.name!r} with", library.first.title, "and", library.second.title,
          f"(as {type(library.first).__name__})")
    """
)


# A reader process that follows the writer: it opens the prefix read-only, says
# which state it sees, and waits (up to 30 s) for the next one.
FOLLOWER = textwrap.dedent(
    """
    import sys
    import vorlen

    @vorlen.memo(singleton=True, id="tour/Library")
    class Library:
        pass

    vorlen._init(sys.argv[1], {"autocommit": False})
    vorlen.open("books", "r")
    seen = vorlen.get_state_num("books")
    print(f"a reader sees state {seen}, first book {Library().first.title!r}, and waits", flush=True)
    reached = vorlen.wait("books", seen + 1, 30000)
    print(f"the reader's wait returned {reached}: state {vorlen.get_state_num('books')},",
          f"first book {Library().first.title!r}")
    """
)


def tour(root):
    # Autocommit off: the tour decides when each state is committed.
    vorlen._init(root, {"autocommit": False})
    vorlen.open("books")

    show("objects live in a prefix")
    library = Library()
    library.first = Book("Dune", "Frank Herbert", 1965)
    library.second = Book("Solaris", "Stanisław Lem", 1961)
    print("library:", library.name, "opened", library.opened)
    print("first book:", library.first.title, "by", library.first.author)
    print("the second as plain data:", vorlen.load(library.second))

    show("lists and tags")
    library.shelf = [library.first, library.second]
    library.shelf.append(Book("Neuromancer", "William Gibson", 1984))
    print("the shelf is a persistent", type(library.shelf).__name__, "of", len(library.shelf), "books")
    vorlen.tags(library.first, library.second).add("classic")
    vorlen.tags(*library.shelf).add("science fiction")
    vorlen.tags(library.shelf[2]).add("cyberpunk")
    print("science fiction:", sorted(b.title for b in vorlen.find(Book, "science fiction")))
    print("science fiction, not classic:",
          [b.title for b in vorlen.find("science fiction", vorlen.no("classic"))])

    show("dicts, sets and an ordered index")
    library.loans = {"Dune": "ada", "Solaris": "bo"}
    library.genres = {"science fiction", "classic"}
    library.loans["Neuromancer"] = "cy"
    print("loans:", dict(library.loans.items()), "- genres:", sorted(library.genres))
    library.by_year = vorlen.index()
    for book in library.shelf:
        library.by_year.add(book.year, book)
    # select() gives the objects of a key range in storage order, not key order:
    # sort() orders a query by the keys.
    print("books from the 1960s (any order):", sorted(b.title for b in library.by_year.select(1960, 1969)))
    print("all science fiction by year, newest first:",
          [b.year for b in library.by_year.sort(vorlen.find("science fiction"), desc=True)])
    # A key moves by removing the old pair and adding the new one (add alone would
    # leave the book under both years).
    library.by_year.remove(1961, library.second)
    library.second.year = 1970
    library.by_year.add(1970, library.second)
    print("Solaris moved to 1970; the 1960s now:", [b.title for b in library.by_year.select(1960, 1969)])
    print("a list of tags means any of them (OR):",
          sorted(b.title for b in vorlen.find(Book, ["classic", "cyberpunk"])))

    show("atomic sections: all or nothing")
    section = vorlen.begin_atomic()
    library.name = "half-renamed"
    section.cancel()
    print("after a cancelled section the name is still", repr(library.name))
    section = vorlen.begin_atomic()
    library.opened = 1908
    section.close()
    print("after an approved section it opened in", library.opened)

    show("commit, and another process reads it")
    vorlen.commit()
    # The open (head) state is the one being written; the committed one is finalized.
    print("committed state number:", vorlen.get_state_num("books", finalized=True),
          "- the head, still open, is", vorlen.get_state_num("books"))
    reader = subprocess.run([sys.executable, "-c", READER, root], capture_output=True, text=True)
    print(reader.stdout.strip() or reader.stderr.strip())

    show("a reader follows the writer with wait")
    follower = subprocess.Popen([sys.executable, "-c", FOLLOWER, root], stdout=subprocess.PIPE, text=True)
    print(follower.stdout.readline().strip())
    next_state = vorlen.get_state_num("books")
    library.first.title = "Dune (first edition)"
    vorlen.commit()
    print(f"the writer committed state {next_state}")
    print(follower.stdout.read().strip())
    follower.wait(timeout=60)

    show("delete an object")
    leaflet = Book("Leaflet", "nobody", 2000)
    vorlen.tags(leaflet).add("leaflet")
    print("found:", [b.title for b in vorlen.find("leaflet")])
    # A tag, like a reference from another object, keeps an object: delete()
    # refuses it until the tag is gone.
    try:
        vorlen.delete(leaflet)
    except RuntimeError as error:
        print(f"a tagged object is not deleted: {type(error).__name__}: {error}")
    vorlen.tags(leaflet).remove("leaflet")
    vorlen.delete(leaflet)
    print("untagged and deleted; the tag finds", [b.title for b in vorlen.find("leaflet")])
    try:
        print(leaflet.title)
    except RuntimeError as error:
        print(f"the Python object is left empty: {type(error).__name__}: {error}")
    vorlen.commit()

    show("snapshots read a fixed state")
    before = vorlen.snapshot()
    library.name = "the new library"
    vorlen.commit()
    print("the head says", repr(library.name), "- the snapshot taken before says",
          repr(before.fetch(Library).name))
    before.close()

    show("reopen read-only")
    vorlen.close()
    vorlen._init(root, {"autocommit": False})
    vorlen.open("books", "r")
    library = Library()
    print("after reopening:", repr(library.first), repr(library.second), "- str() gives", library.first)
    try:
        library.name = "renamed"
    except Exception as error:
        print(f"a read-only prefix refuses writes with {type(error).__name__}:")
        print(textwrap.indent(str(error).strip(), "    "))
    vorlen.close()


def main():
    root = tempfile.mkdtemp(prefix="vorlen-tour-")
    try:
        tour(root)
    finally:
        vorlen.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
