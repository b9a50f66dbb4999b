"""The refactoring correctness harness: whether the edits the language server offers keep real
code building and behaving the same. Nothing here measures speed, and nothing here is a test.
bench/refactor_real_trees.py runs it (cli.py); trees.py and cargo.py make the trees, server.py
drives the server, edits.py and the *_builder.py modules apply and build each edit, measure.py
and tabulate.py count and print, generate_copies.py makes the generated copies."""
