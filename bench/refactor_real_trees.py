#!/usr/bin/env python3
"""Do the refactorings the language server offers keep real code building and behaving the same?

The command line of the refactoring correctness harness, which lives in the package
bench/refactor_soundness/ (its cli.py says every flag, the trees and the counting rules).
Usage: bench/refactor_real_trees.py --help
"""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from refactor_soundness.cli import main  # noqa: E402  (the package sits beside this file)

if __name__ == "__main__":
    main()
