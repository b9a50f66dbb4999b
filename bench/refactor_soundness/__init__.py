"""Parts of the refactoring correctness harness (bench/refactor_real_trees.py): whether the edits
the language server offers keep real code building and behaving the same. Nothing here measures
speed, and nothing here is a test."""
