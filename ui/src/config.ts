// The page's settings.

/** Where the product's installers can be downloaded by hand. */
export const downloadPageUrl = "https://corvane.app/download";
