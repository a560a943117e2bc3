// The page's question dialogs (naive-ui's dialog), found by their title.

// The question dialog with this title; `text` reads it, `answer` clicks one of its buttons and waits for the
// dialog to go.
export function question(page, title) {
  const dialog = page.locator('.n-dialog').filter({ hasText: title });
  return {
    text: async () => (await dialog.textContent()).trim(),
    answer: async (button) => {
      await dialog.locator('.n-button', { hasText: new RegExp(`^\\s*${button}\\s*$`) }).click();
      await dialog.waitFor({ state: 'detached' });
    },
  };
}
