"""Project configuration: the ``quelmark.toml`` records and their loader."""

from quelmark.config.loader import (
    CONFIG_FILE_NAME,
    BudgetsConfig,
    ConfigError,
    PoliciesConfig,
    QuelmarkConfig,
    VisualizationConfig,
    load_config,
)

__all__ = [
    "CONFIG_FILE_NAME",
    "BudgetsConfig",
    "ConfigError",
    "PoliciesConfig",
    "QuelmarkConfig",
    "VisualizationConfig",
    "load_config",
]
