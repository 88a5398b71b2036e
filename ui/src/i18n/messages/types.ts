export interface PluralEntry {
  one: string;
  other: string;
}

export type MessageValue = string | PluralEntry;
