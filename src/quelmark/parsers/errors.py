"""The one exception a reader raises of its own: a file that is not its format at all."""

from quelmark._records import ParseDiagnostic

__all__ = ["ParserError"]


class ParserError(Exception):
    """Raised with the one diagnostic that says why the file was refused."""

    def __init__(self, diagnostic: ParseDiagnostic) -> None:
        super().__init__(diagnostic)
        self.diagnostic = diagnostic

    def __str__(self) -> str:
        return f"{self.diagnostic.code}: {self.diagnostic.message}"
