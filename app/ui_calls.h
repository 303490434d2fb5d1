// The application's own entries of the UI's system table.
#pragma once

// Gives the UI's system table the application's own calls (the database lock, the crawl,
// the release check); before any frame.
void app_ui_bind();
