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

    show("commit, and another process reads it")
    vorlen.commit()
    reader = subprocess.run([sys.executable, "-c", READER, root], capture_output=True, text=True)
    print(reader.stdout.strip() or reader.stderr.strip())

    show("reopen read-only")
    vorlen.close()
    vorlen._init(root, {"autocommit": False})
    vorlen.open("books", "r")
    library = Library()
    print("after reopening:", repr(library.first), repr(library.second), "- str() gives", library.first)
    try:
        library.name = "renamed"
    except Exception as error:
        reason = str(error).strip().splitlines()[0].rsplit(": ", 2)[-2:]
        print(f"a read-only prefix refuses writes: {type(error).__name__}:", ": ".join(reason))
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
